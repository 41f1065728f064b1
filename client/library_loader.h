// Finds and loads the Kestrel library at run time and resolves its two
// exports by name, the way a capture host does: kestrel-encode searches
// beside itself, the plug-ins beside themselves (plugin_library.h).
#ifndef KESTREL_CLIENT_LIBRARY_LOADER_H
#define KESTREL_CLIENT_LIBRARY_LOADER_H

#include <string>
#include <vector>

#include "Kestrel.h"

namespace kestrel_client {

class KestrelLibrary {
 public:
  KestrelLibrary() = default;
  ~KestrelLibrary();
  KestrelLibrary(const KestrelLibrary&) = delete;
  KestrelLibrary& operator=(const KestrelLibrary&) = delete;

  // explicitPath empty: the default search (next to the executable, then the
  // library folders beside it, then the system's own search).
  bool Load(const std::string& explicitPath, std::string* error);
  // The first candidate that loads and exports both functions. A candidate
  // with a folder whose file is not there is passed over; on failure error
  // says what each place answered, in the order tried.
  bool LoadFirst(const std::vector<std::string>& candidates, std::string* error);

  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
  // The file loaded: for a bare name, the one the system's search found.
  const std::string& Path() const { return path; }

 private:
  bool TryOne(const std::string& candidate, std::string* error);
  void Close();

  void* handle = nullptr;
  std::string path;
};

// The library's file name on this system.
extern const char kKestrelLibraryName[];

// The places the default search tries, most specific first; the last entry is
// the bare file name, left to the system loader.
std::vector<std::string> DefaultLibraryCandidates();

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_LIBRARY_LOADER_H

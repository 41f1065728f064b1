// Finds and loads the Kestrel library at run time and resolves its two
// exports by name, the way a capture host does.
#ifndef KESTREL_TOOLS_LIBRARY_LOADER_H
#define KESTREL_TOOLS_LIBRARY_LOADER_H

#include <string>
#include <vector>

#include "Kestrel.h"

namespace kestrel_encode {

class KestrelLibrary {
 public:
  KestrelLibrary() = default;
  ~KestrelLibrary();
  KestrelLibrary(const KestrelLibrary&) = delete;
  KestrelLibrary& operator=(const KestrelLibrary&) = delete;

  // explicitPath empty: the default search (next to the executable, then the
  // library folders beside it, then the system's own search).
  bool Load(const std::string& explicitPath, std::string* error);

  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
  const std::string& Path() const { return path; }

 private:
  bool TryOne(const std::string& candidate, std::string* error);
  void Close();

  void* handle = nullptr;
  std::string path;
};

// The places the default search tries, most specific first; the last entry is
// the bare file name, left to the system loader.
std::vector<std::string> DefaultLibraryCandidates();

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_LIBRARY_LOADER_H

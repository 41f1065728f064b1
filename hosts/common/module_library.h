// Loads libKestrel_x64.so for a plug-in: first from the folder of the module
// that holds the plug-in's code, then through the system's search (which
// also reads the plug-in's own RUNPATH), and resolves the two exports.
#ifndef KESTREL_HOSTS_COMMON_MODULE_LIBRARY_H
#define KESTREL_HOSTS_COMMON_MODULE_LIBRARY_H

#include <string>

#include "Kestrel.h"

class ModuleLibrary {
 public:
  ModuleLibrary() = default;
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  // anchor: any address inside the plug-in (a function of its own), whose
  // folder is tried first. On failure error says what each place answered.
  bool Load(const void* anchor, std::string* error);

  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
  // The file loaded, as the loader found it.
  const std::string& Path() const { return path; }

 private:
  bool TryOne(const std::string& candidate, std::string* error);
  void Close();

  void* handle = nullptr;
  std::string path;
};

// The folder of the shared object that holds address, without the final
// slash; empty when it cannot be told.
std::string ModuleFolder(const void* address);

#endif  // KESTREL_HOSTS_COMMON_MODULE_LIBRARY_H

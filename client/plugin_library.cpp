#include "client/plugin_library.h"

#include <dlfcn.h>

#ifndef KESTREL_CLIENT_FULL_LIBDIR
#define KESTREL_CLIENT_FULL_LIBDIR ""
#endif

namespace kestrel_client {
namespace {

// The folder of the shared object that holds address, without the final
// slash: the plug-in, wherever its host found it (GST_PLUGIN_PATH, OBS's
// plug-in folders). Empty when it cannot be told.
std::string ModuleFolder(const void* address) {
  Dl_info info = {};
  if (!dladdr(address, &info) || !info.dli_fname) return std::string();
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

}  // namespace

std::vector<std::string> PluginLibraryCandidates(const void* anchor) {
  const std::string name = kKestrelLibraryName;
  std::vector<std::string> out;
  const std::string folder = ModuleFolder(anchor);
  if (!folder.empty()) {
    out.push_back(folder + "/" + name);
    out.push_back(folder + "/../" + name);
  }
  // Installed under another prefix than the host's plug-in folder.
  const std::string installed = KESTREL_CLIENT_FULL_LIBDIR;
  if (!installed.empty() && installed != folder) out.push_back(installed + "/" + name);
  out.push_back(name);
  return out;
}

bool LoadPluginLibrary(KestrelLibrary* library, const std::string& explicitPath, const void* anchor,
                       std::string* error) {
  if (!explicitPath.empty()) return library->Load(explicitPath, error);
  return library->LoadFirst(PluginLibraryCandidates(anchor), error);
}

}  // namespace kestrel_client

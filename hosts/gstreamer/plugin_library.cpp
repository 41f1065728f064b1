/*
 * Lists the paths where the Kestrel library may lie, from the running module's folder out to the
 * system's search, and loads the first that works. An explicit path bypasses the list. The runtime
 * is opened separately, from the folder of a library path the caller passes in.
 */
#include "hosts/gstreamer/plugin_library.h"

#include <dlfcn.h>
#include <unistd.h>

#ifndef KESTREL_GST_LIBDIR
#define KESTREL_GST_LIBDIR ""
#endif

namespace {

const char kLibraryName[] = "libKestrel_x64.so";

// The folder of the module this code is part of: the plug-in, wherever
// GStreamer found it (GST_PLUGIN_PATH, the system's plug-in folder).
std::string PluginDir() {
  Dl_info info{};
  // dladdr maps an address to the module that holds it, so a function of this file finds the
  // plug-in's own path.
  if (!dladdr(reinterpret_cast<void*>(&PluginDir), &info) || !info.dli_fname) return std::string();
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> PluginLibraryCandidates() {
  std::vector<std::string> out;
  const std::string dir = PluginDir();
  if (!dir.empty()) {
    out.push_back(dir + "/" + kLibraryName);
    // Installed: the plug-in in <libdir>/gstreamer-1.0, the library in <libdir>.
    out.push_back(dir + "/../" + kLibraryName);
  }
  const std::string installed = KESTREL_GST_LIBDIR;
  if (!installed.empty() && installed != dir) out.push_back(installed + "/" + kLibraryName);
  out.push_back(kLibraryName);
  return out;
}

bool LoadPluginLibrary(kestrel_encode::KestrelLibrary* library, const std::string& explicitPath,
                       std::string* error) {
  if (!explicitPath.empty()) return library->Load(explicitPath, error);
  std::string first;
  for (const std::string& candidate : PluginLibraryCandidates()) {
    // The bare name skips this test: access would look in the working directory, while the loader
    // searches the system's folders.
    if (candidate.find('/') != std::string::npos && access(candidate.c_str(), F_OK) != 0) continue;
    std::string why;
    if (library->Load(candidate, &why)) return true;
    if (first.empty()) first = why;
  }
  *error =
      first.empty() ? std::string(kLibraryName) + " not found beside the plug-in nor by the system" : first;
  return false;
}

void* OpenRuntimeBeside(const std::string& libraryPath) {
  const size_t slash = libraryPath.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const std::string runtime = libraryPath.substr(0, slash) + "/libvplswref64.so.1";
  if (access(runtime.c_str(), F_OK) != 0) return nullptr;
  // RTLD_NOW makes an unresolved symbol fail here; null then means the same to the caller as no
  // runtime.
  return dlopen(runtime.c_str(), RTLD_NOW | RTLD_LOCAL);
}

#include "hosts/common/module_library.h"

#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr char kLibraryName[] = "libKestrel_x64.so";

}  // namespace

std::string ModuleFolder(const void* address) {
  Dl_info info = {};
  if (!dladdr(address, &info) || !info.dli_fname) return std::string();
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

ModuleLibrary::~ModuleLibrary() {
  Close();
}

void ModuleLibrary::Close() {
  if (handle) dlclose(handle);
  handle = nullptr;
  create = nullptr;
  destroy = nullptr;
  path.clear();
}

bool ModuleLibrary::TryOne(const std::string& candidate, std::string* error) {
  handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : candidate + ": cannot be loaded";
    return false;
  }
  create = reinterpret_cast<CreateKestrelFn>(dlsym(handle, "CreateKestrel"));
  destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(handle, "DeleteKestrel"));
  if (!create || !destroy) {
    *error = candidate + ": CreateKestrel or DeleteKestrel is not exported";
    Close();
    return false;
  }
  // The file the search found, for the host's log.
  Dl_info info = {};
  path = dladdr(reinterpret_cast<const void*>(create), &info) && info.dli_fname ? info.dli_fname : candidate;
  return true;
}

bool ModuleLibrary::Load(const void* anchor, std::string* error) {
  Close();
  std::string folder = ModuleFolder(anchor);
  std::string beside = folder.empty() ? std::string() : folder + "/" + kLibraryName;
  std::string besideError;
  // A missing file beside the plug-in is the usual case of a system-wide
  // install; a file there that fails to load (a missing dependency) is
  // worth reporting even when the search then finds another copy.
  if (!beside.empty() && access(beside.c_str(), F_OK) == 0 && TryOne(beside, &besideError)) return true;
  std::string searchError;
  if (TryOne(kLibraryName, &searchError)) return true;
  *error = besideError.empty() ? searchError : besideError + "; " + searchError;
  return false;
}

#include "client/library_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace kestrel_client {

#ifndef KESTREL_CLIENT_LIBDIR
#define KESTREL_CLIENT_LIBDIR "lib"
#endif

#if defined(_WIN32)
const char kKestrelLibraryName[] = "Kestrel_x64.dll";
#else
const char kKestrelLibraryName[] = "libKestrel_x64.so";
#endif

namespace {

std::string ExecutableDir() {
#if defined(_WIN32)
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return std::string();
  std::string exe(buffer, n);
  size_t slash = exe.find_last_of("\\/");
#else
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string exe(buffer, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
#endif
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// Whether a candidate with a folder names a file that is there: a missing
// file is the usual case of all but one place, said in a word beside the full
// answer of a file that is there but fails to load (a missing dependency).
// A bare name is the system's to search.
bool Present(const std::string& candidate) {
#if defined(_WIN32)
  (void)candidate;
  return true;
#else
  return candidate.find('/') == std::string::npos || access(candidate.c_str(), F_OK) == 0;
#endif
}

#if defined(_WIN32)
// GetProcAddress answers FARPROC, a function type of its own; the way
// through void (*)(void), the type that matches every function, says the
// change of type is meant (-Wcast-function-type).
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}
#endif

}  // namespace

std::vector<std::string> DefaultLibraryCandidates() {
  std::vector<std::string> out;
  std::string dir = ExecutableDir();
  if (!dir.empty()) {
    // The build tree puts programs in bin/ and shared objects in lib/; an
    // installed tree may use a multiarch library folder instead.
    out.push_back(dir + "/" + kKestrelLibraryName);
    out.push_back(dir + "/../lib/" + kKestrelLibraryName);
    std::string libdir = KESTREL_CLIENT_LIBDIR;
    if (libdir != "lib") out.push_back(dir + "/../" + libdir + "/" + kKestrelLibraryName);
  }
  out.push_back(kKestrelLibraryName);
  return out;
}

KestrelLibrary::~KestrelLibrary() {
  Close();
}

void KestrelLibrary::Close() {
  if (!handle) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle));
#else
  dlclose(handle);
#endif
  handle = nullptr;
  create = nullptr;
  destroy = nullptr;
}

bool KestrelLibrary::TryOne(const std::string& candidate, std::string* error) {
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(candidate.c_str());
  if (!module) {
    *error = candidate + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  handle = module;
  create = Export<CreateKestrelFn>(module, "CreateKestrel");
  destroy = Export<DeleteKestrelFn>(module, "DeleteKestrel");
#else
  handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : candidate + ": cannot be loaded";
    return false;
  }
  create = reinterpret_cast<CreateKestrelFn>(dlsym(handle, "CreateKestrel"));
  destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(handle, "DeleteKestrel"));
#endif
  if (!create || !destroy) {
    *error = candidate + ": CreateKestrel or DeleteKestrel is not exported";
    Close();
    return false;
  }
#if defined(_WIN32)
  path = candidate;
#else
  // The file the system's search found, for the host's log and report.
  Dl_info info = {};
  path = dladdr(reinterpret_cast<const void*>(create), &info) && info.dli_fname ? info.dli_fname : candidate;
#endif
  return true;
}

bool KestrelLibrary::Load(const std::string& explicitPath, std::string* error) {
  Close();
  if (!explicitPath.empty()) return TryOne(explicitPath, error);
  return LoadFirst(DefaultLibraryCandidates(), error);
}

bool KestrelLibrary::LoadFirst(const std::vector<std::string>& candidates, std::string* error) {
  Close();
  std::string answers;
  for (const std::string& candidate : candidates) {
    std::string why;
    if (!Present(candidate))
      why = candidate + ": not there";
    else if (TryOne(candidate, &why))
      return true;
    answers += (answers.empty() ? "" : "; ") + why;
  }
  *error = answers.empty() ? std::string(kKestrelLibraryName) + ": no place to look" : answers;
  return false;
}

}  // namespace kestrel_client

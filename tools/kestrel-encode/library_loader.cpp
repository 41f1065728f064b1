/*
 * Loads the encoder's shared library and resolves its create and delete entry points through the
 * Windows loader or dlopen. Load walks the candidate paths in order and hands each to TryOne,
 * which either leaves the object fully set or closes it again. The handle and both function
 * pointers are set and cleared together, so the pointers are usable only while the library stays
 * loaded.
 */
#include "tools/kestrel-encode/library_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace kestrel_encode {

#ifndef KESTREL_TOOL_LIBDIR
#define KESTREL_TOOL_LIBDIR "lib"
#endif

namespace {

#if defined(_WIN32)
const char kLibraryName[] = "Kestrel_x64.dll";
#else
const char kLibraryName[] = "libKestrel_x64.so";
#endif

// Gives the folder without its trailing slash, so /opt/k/bin/tool yields /opt/k/bin; an empty
// string means it could not be found, and the caller then skips the paths built on it.
std::string ExecutableDir() {
#if defined(_WIN32)
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A return equal to the buffer size means the path was truncated.
  if (n == 0 || n >= sizeof buffer) return std::string();
  std::string exe(buffer, n);
  size_t slash = exe.find_last_of("\\/");
#else
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string exe(buffer, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
#endif
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

std::vector<std::string> DefaultLibraryCandidates() {
  std::vector<std::string> out;
  std::string dir = ExecutableDir();
  if (!dir.empty()) {
    // The build tree puts programs in bin/ and shared objects in lib/; an
    // installed tree may use a multiarch library folder instead.
    out.push_back(dir + "/" + kLibraryName);
    out.push_back(dir + "/../lib/" + kLibraryName);
    std::string libdir = KESTREL_TOOL_LIBDIR;
    // With the default "lib" this entry would repeat the one above.
    if (libdir != "lib") out.push_back(dir + "/../" + libdir + "/" + kLibraryName);
  }
  out.push_back(kLibraryName);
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
  create = reinterpret_cast<CreateKestrelFn>(GetProcAddress(module, "CreateKestrel"));
  destroy = reinterpret_cast<DeleteKestrelFn>(GetProcAddress(module, "DeleteKestrel"));
#else
  // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be tried, not
  // at a later call.
  handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and kept.
    const char* why = dlerror();
    *error = why ? why : candidate + ": cannot be loaded";
    return false;
  }
  create = reinterpret_cast<CreateKestrelFn>(dlsym(handle, "CreateKestrel"));
  destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(handle, "DeleteKestrel"));
#endif
  if (!create || !destroy) {
    *error = candidate + ": CreateKestrel or DeleteKestrel is not exported";
    // Unloads the rejected library, since the next candidate overwrites the handle.
    Close();
    return false;
  }
  path = candidate;
  return true;
}

bool KestrelLibrary::Load(const std::string& explicitPath, std::string* error) {
  // Function pointers copied from an earlier Load are invalid from here on, even if this one
  // fails.
  Close();
  // An explicit path has no fallback to the default search.
  if (!explicitPath.empty()) return TryOne(explicitPath, error);
  std::string firstError;
  for (const std::string& candidate : DefaultLibraryCandidates()) {
#if !defined(_WIN32)
    // A missing file is not worth reporting; a file that exists but fails to
    // load (a missing dependency) is.
    if (candidate.find('/') != std::string::npos && access(candidate.c_str(), F_OK) != 0) continue;
#endif
    std::string why;
    if (TryOne(candidate, &why)) return true;
    if (firstError.empty()) firstError = why;
  }
  *error = firstError.empty() ? std::string(kLibraryName) + " not found" : firstError;
  return false;
}

}  // namespace kestrel_encode

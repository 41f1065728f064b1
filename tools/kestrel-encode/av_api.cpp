/*
 * Opens three shared libraries under the major versions the headers name, then fills one static
 * table with function pointers looked up by name. The first call settles the outcome: later calls
 * get the same table or the same failure text.
 */
#include "tools/kestrel-encode/av_api.h"

#include <dlfcn.h>

namespace kestrel_encode {

namespace {

#define KESTREL_STRING(x) #x
// The extra step lets the version macro expand to its number before # turns it into text.
#define KESTREL_MAJOR(x) KESTREL_STRING(x)

struct Library {
  const char* soname;
  void* handle;
};

Library libraries[] = {{"libavutil.so." KESTREL_MAJOR(LIBAVUTIL_VERSION_MAJOR), nullptr},
                       {"libavcodec.so." KESTREL_MAJOR(LIBAVCODEC_VERSION_MAJOR), nullptr},
                       {"libavformat.so." KESTREL_MAJOR(LIBAVFORMAT_VERSION_MAJOR), nullptr}};

// The prefix ends in ".so.", so "avcodec" matches "libavcodec.so." plus any major version.
void* HandleOf(const char* library) {
  const std::string prefix = std::string("lib") + library + ".so.";
  for (const Library& l : libraries)
    if (prefix.compare(0, prefix.size(), l.soname, prefix.size()) == 0) return l.handle;
  return nullptr;
}

}  // namespace

const AvApi* LoadAvApi(std::string* error) {
  static AvApi api;
  static bool loaded = false;
  static std::string failure;
  if (loaded) return &api;
  // A failure is final, so nothing is loaded or looked up again.
  if (!failure.empty()) return *error = failure, nullptr;
  for (Library& l : libraries) {
    if (!l.handle) l.handle = dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* why = dlerror();
      failure = std::string("containers need ") + l.soname + ": " + (why ? why : "cannot be loaded");
      return *error = failure, nullptr;
    }
  }
// A missing function returns before loaded is set, so a partly filled table is never handed out.
#define KESTREL_AV_RESOLVE(library, name)                                                \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(HandleOf(#library), #name));      \
  if (!api.name) {                                                                       \
    failure = std::string("containers need ") + #name + ", which lib" #library " lacks"; \
    return *error = failure, nullptr;                                                    \
  }
  KESTREL_AV_FUNCTIONS(KESTREL_AV_RESOLVE)
#undef KESTREL_AV_RESOLVE
  loaded = true;
  return &api;
}

}  // namespace kestrel_encode

// A libKestrel_x64.so that counts the encoder objects a plug-in holds, so
// that a test can tell one encoder from several without asking the plug-in:
// it loads the real library named by KESTREL_COUNTED_LIBRARY, passes
// CreateKestrel and DeleteKestrel through to it, and prints on standard
// error at each one how many objects were created and how many are alive.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "Kestrel.h"

namespace {

std::atomic<int> created{0};
std::atomic<int> alive{0};

struct RealLibrary {
  RealLibrary() {
    const char* path = getenv("KESTREL_COUNTED_LIBRARY");
    void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) {
      fprintf(stderr, "counting_kestrel: KESTREL_COUNTED_LIBRARY %s: %s\n", path ? path : "is not set",
              path ? dlerror() : "");
      return;
    }
    create = reinterpret_cast<CreateKestrelFn>(dlsym(handle, "CreateKestrel"));
    destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(handle, "DeleteKestrel"));
  }
  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
};

const RealLibrary& Real() {
  static const RealLibrary real;
  return real;
}

}  // namespace

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t encoderKind, int32_t codecSelector) {
  if (!Real().create || !Real().destroy) return nullptr;
  CKestrel* object = Real().create(encoderKind, codecSelector);
  if (object) {
    const int made = ++created, now = ++alive;
    fprintf(stderr, "counting_kestrel: created %d, alive %d\n", made, now);
  }
  return object;
}

extern "C" KESTREL_API void DeleteKestrel(CKestrel* object) {
  if (!object || !Real().destroy) return;
  Real().destroy(object);
  const int now = --alive;
  fprintf(stderr, "counting_kestrel: created %d, alive %d\n", created.load(), now);
}

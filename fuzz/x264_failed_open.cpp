// libx264 0.164 keeps its own copies of the two stats-file names when
// x264_encoder_open starts and does not free them when the open then fails
// (166 bytes per failed open). The runtime answers such parameters with a
// proper status; the bytes are libx264's. So that LeakSanitizer forgives
// exactly those bytes and nothing else of libx264 (an encoder the runtime
// opens and never closes must still be reported), the fuzz targets put this
// in front of libx264's open: the open is first tried with leak checking
// off, and only when that attempt succeeds is it undone and made again with
// leak checking on.
#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <x264.h>

#define KESTREL_TEXT(x) #x
#define KESTREL_NUMBER_TEXT(x) KESTREL_TEXT(x)

namespace {

using OpenFn = x264_t* (*)(x264_param_t*);
using CloseFn = void (*)(x264_t*);

template <typename Fn>
Fn Libx264(const char* name) {
  static void* library = dlopen("libx264.so." KESTREL_NUMBER_TEXT(X264_BUILD), RTLD_NOW | RTLD_LOCAL);
  void* symbol = library ? dlsym(library, name) : nullptr;
  if (!symbol) {
    fprintf(stderr, "x264_failed_open: %s not found in libx264\n", name);
    abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

// Takes the place of libx264's entry point for the runtime, which binds to
// the program's definition first.
extern "C" __attribute__((visibility("default"))) x264_t* x264_encoder_open(x264_param_t* param) {
  static const OpenFn open = Libx264<OpenFn>("x264_encoder_open_" KESTREL_NUMBER_TEXT(X264_BUILD));
  static const CloseFn close = Libx264<CloseFn>("x264_encoder_close");
  x264_param_t copy = *param;
  __lsan_disable();
  x264_t* trial = open(&copy);
  if (trial) close(trial);
  __lsan_enable();
  return trial ? open(param) : nullptr;
}

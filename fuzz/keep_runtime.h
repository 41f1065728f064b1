// The dispatcher loads and unloads the software runtime with every session.
// The runtime carries coverage counters that libFuzzer registered when it was
// first mapped; once unmapped, clearing them faults. Loading it once more,
// never to be unloaded, keeps the counters where libFuzzer expects them.
#ifndef KESTREL_FUZZ_KEEP_RUNTIME_H
#define KESTREL_FUZZ_KEEP_RUNTIME_H

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

inline void KeepRuntimeLoaded() {
  if (!dlopen("libvplswref64.so.1", RTLD_NOW | RTLD_NODELETE)) {
    fprintf(stderr, "libvplswref64.so.1 not found (%s): put build/fuzz/lib on LD_LIBRARY_PATH\n", dlerror());
    exit(1);
  }
}

// What each target does before its first input (LLVMFuzzerInitialize): keep
// the runtime, and print the target's figures when the run ends.
inline int StartRun(void (*printFigures)()) {
  KeepRuntimeLoaded();
  atexit(printFigures);
  return 0;
}

#endif  // KESTREL_FUZZ_KEEP_RUNTIME_H

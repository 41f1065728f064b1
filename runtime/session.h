// One video API session of the runtime. Sessions share nothing mutable; the
// lock makes a session safe to use from more than one thread at a time.
#ifndef KESTREL_RUNTIME_SESSION_H
#define KESTREL_RUNTIME_SESSION_H

#include <vpl/mfxvideo.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/avc_encoder.h"

struct _mfxSession {
  std::mutex lock;
  mfxFrameAllocator allocator{};
  bool hasAllocator = false;
  static constexpr int kHandleTypes = 16;
  mfxHDL handles[kHandleTypes] = {};
  std::unique_ptr<kestrel_rt::AvcEncoder> encoder;
  uint16_t initWidth = 0;  // surface size at Init: Reset may not grow past it
  uint16_t initHeight = 0;

  // Sync points are tags, never pointers: an unknown one is recognised
  // without being dereferenced.
  uint64_t tag = 0;
  std::atomic<uint64_t> issued{0};
  mfxSyncPoint NextSyncPoint();
  bool Issued(mfxSyncPoint syncp) const;
};

#endif

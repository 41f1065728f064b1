// One video API session of the runtime. Sessions share nothing mutable; the
// lock makes a session safe to use from more than one thread at a time.
#ifndef KESTREL_RUNTIME_SESSION_H
#define KESTREL_RUNTIME_SESSION_H

#include <vpl/mfxvideo.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/avc_encoder.h"

struct _mfxSession {
  std::mutex lock;
  mfxFrameAllocator allocator{};
  bool hasAllocator = false;
  static constexpr int kHandleTypes = 16;
  mfxHDL handles[kHandleTypes] = {};
  // Shared with a SyncOperation that waits without the session's lock.
  std::shared_ptr<kestrel_rt::AvcEncoder> encoder;
  uint16_t initWidth = 0;  // surface size at Init: Reset may not grow past it
  uint16_t initHeight = 0;

  // Sync points are tags, never pointers: an unknown one is recognised
  // without being dereferenced. Numbers count up over the session's life.
  uint64_t tag = 0;
  uint64_t issued = 0;
  uint64_t encoderFirst = 1;  // the first number the live encoder handed out
  // Numbers whose frames a Close dropped, as ranges.
  std::vector<std::pair<uint64_t, uint64_t>> dropped;

  mfxSyncPoint SyncPointOf(uint64_t number) const;
  // 0 for a sync point this session did not hand out.
  uint64_t NumberOf(mfxSyncPoint syncp) const;
  // Ends the encoder, remembering what it still owed.
  void CloseEncoder();
};

#endif

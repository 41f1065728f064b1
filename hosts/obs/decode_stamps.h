// Decode time stamps for a stream whose frames come back in decode order.
// The encoder reorders at most `reorderDepth` pictures (its B frames), so the
// k-th frame out may take the stamp of the frame submitted that many places
// earlier: never above its own presentation stamp, always increasing, and
// right for uneven stamps too (OBS skips frames under load).
#ifndef KESTREL_HOSTS_OBS_DECODE_STAMPS_H
#define KESTREL_HOSTS_OBS_DECODE_STAMPS_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

class DecodeStamps {
 public:
  // frameDuration: the time base's step between frames, for the stamps
  // before the first frame.
  DecodeStamps(int reorderDepth, int64_t frameDuration);

  // A frame the encoder took, in submission (presentation) order.
  void Submitted(int64_t pts);
  // The decode stamp of the next frame out; false when more frames came out
  // than went in (then *dts is left alone).
  bool NextOut(int64_t* dts);

 private:
  int reorderDepth;
  int64_t frameDuration;
  bool started = false;
  std::deque<int64_t> stamps;  // submitted, and not yet given to a frame out
};

#endif  // KESTREL_HOSTS_OBS_DECODE_STAMPS_H

// What a host gave with each accepted frame (time stamp, pass-through value,
// a new format), kept until that frame's bitstream leaves. The encoder may
// return bitstreams long after their frame went in and in another order
// (B frames, look-ahead), so the values travel under a submission number that
// the encoder hands back in the bitstream, not with the task that happens to
// receive the output.
//
// A ring sized once per pipeline to what can be in flight, so the frame path
// does not allocate; should an encoder hold more than that, the ring doubles
// instead of overwriting a stamp still waiting for its bitstream. Slot =
// number modulo capacity; each slot remembers its number so a lookup never
// returns the values of another frame.
#ifndef KESTREL_ENCODER_STAMP_RING_H
#define KESTREL_ENCODER_STAMP_RING_H

#include <stdint.h>

#include "Kestrel.h"

struct FrameStamp {
  uint64_t number;  // submission number; kStampNone in a free slot
  int64_t timeStamp;
  int32_t userValue;
  bool hasFormat;  // the frame came with a format whose frameRate is not 0
  OutputFormatInfo format;
};

class CStampRing {
 public:
  static constexpr uint64_t kStampNone = ~0ull;
  static constexpr uint32_t kMaxCapacity = 1u << 14;

  CStampRing() = default;
  ~CStampRing();
  CStampRing(const CStampRing&) = delete;
  CStampRing& operator=(const CStampRing&) = delete;

  // Makes room for `inFlight` frames at once (rounded up to a power of two);
  // forgets every stamp. False when the memory cannot be had.
  [[nodiscard]] bool Reserve(uint32_t inFlight);
  void Release();
  void Clear();

  uint32_t Capacity() const { return capacity; }
  // Committed stamps whose bitstream has not left: frames still inside.
  uint32_t Held() const { return held; }

  // The slot for the next submission (null when the ring is full and cannot
  // grow); Commit makes it findable. Numbers only
  // count committed frames, so a refused frame leaves no hole.
  FrameStamp* Next();
  uint64_t NextNumber() const { return nextNumber; }
  void Commit();

  // The stamp of submission `number`, or null when the ring holds none (never
  // submitted, already delivered, or overwritten). Take removes it.
  FrameStamp* Find(uint64_t number);
  [[nodiscard]] bool Take(uint64_t number, FrameStamp* out);

 private:
  bool Grow();

  FrameStamp* slots = nullptr;
  uint32_t capacity = 0;  // power of two, or 0
  uint32_t held = 0;
  uint64_t nextNumber = 0;
};

#endif  // KESTREL_ENCODER_STAMP_RING_H

// Coded frames waiting for a bitstream large enough to take them: a ring
// (runtime/ring.h) whose slots keep their buffers, so a queue in steady use
// allocates nothing.
#ifndef KESTREL_RUNTIME_CODED_FRAME_QUEUE_H
#define KESTREL_RUNTIME_CODED_FRAME_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "runtime/ring.h"

namespace kestrel_rt {

// What a bitstream carries beside the bytes of its frame.
struct CodedFacts {
  uint64_t timeStamp = 0;
  int64_t decodeTimeStamp = 0;
  uint16_t frameType = 0;
  uint16_t picStruct = 0;
};

struct CodedFrame {
  std::vector<uint8_t> bytes;
  CodedFacts facts;
};

// Popped slots keep their bytes' storage for the frames pushed after them.
using CodedFrameQueue = Ring<CodedFrame>;

}  // namespace kestrel_rt

#endif

// Coded frames waiting for a bitstream large enough to take them. The slots
// keep their buffers, so a queue in steady use allocates nothing.
#ifndef KESTREL_RUNTIME_CODED_FRAME_QUEUE_H
#define KESTREL_RUNTIME_CODED_FRAME_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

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

class CodedFrameQueue {
 public:
  bool Empty() const { return count == 0; }
  size_t Size() const { return count; }
  CodedFrame& Front() { return slots[head]; }
  // A slot at the back to fill; it stays queued.
  CodedFrame& PushBack();
  void PopFront();
  void Clear() { head = count = 0; }

 private:
  std::vector<CodedFrame> slots;
  size_t head = 0;
  size_t count = 0;
};

}  // namespace kestrel_rt

#endif

// Coded frames waiting for a bitstream large enough to take them. The slots
// keep their buffers, so a queue in steady use allocates nothing.
#ifndef KESTREL_RUNTIME_CODED_FRAME_QUEUE_H
#define KESTREL_RUNTIME_CODED_FRAME_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kestrel_rt {

struct CodedFrame {
  std::vector<uint8_t> bytes;
  uint64_t timeStamp = 0;
  int64_t decodeTimeStamp = 0;
  uint16_t frameType = 0;
  uint16_t picStruct = 0;
};

class CodedFrameQueue {
 public:
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  CodedFrame& Front() { return slots_[head_]; }
  // A slot at the back to fill; it stays queued.
  CodedFrame& PushBack();
  void PopFront();
  void Clear() { head_ = count_ = 0; }

 private:
  std::vector<CodedFrame> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace kestrel_rt

#endif

#include "runtime/coded_frame_queue.h"

namespace kestrel_rt {

CodedFrame& CodedFrameQueue::PushBack() {
  if (count_ == slots_.size()) {
    // Grow with the live slots moved to the front, in order.
    std::vector<CodedFrame> grown(slots_.size() * 2 + 2);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  CodedFrame& slot = slots_[(head_ + count_) % slots_.size()];
  ++count_;
  return slot;
}

void CodedFrameQueue::PopFront() {
  head_ = (head_ + 1) % slots_.size();
  --count_;
}

}  // namespace kestrel_rt

#include "runtime/coded_frame_queue.h"

namespace kestrel_rt {

CodedFrame& CodedFrameQueue::PushBack() {
  if (count == slots.size()) {
    // Grow with the live slots moved to the front, in order.
    std::vector<CodedFrame> grown(slots.size() * 2 + 2);
    for (size_t i = 0; i < count; ++i) grown[i] = std::move(slots[(head + i) % slots.size()]);
    slots = std::move(grown);
    head = 0;
  }
  CodedFrame& slot = slots[(head + count) % slots.size()];
  ++count;
  return slot;
}

void CodedFrameQueue::PopFront() {
  head = (head + 1) % slots.size();
  --count;
}

}  // namespace kestrel_rt

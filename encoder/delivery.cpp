// The pool hands every finished task to these two functions instead of the
// host's. The task carries its own address in its time-stamp field; through
// it the output side reads the submission number the encoder put into the
// bitstream and gives the host the values of that frame.
#include <stdint.h>

#include "encoder/IntelKestrel.h"

void CIntelKestrel::TagTask(EncodingTask* task) {
  task->timeStamp = static_cast<int64_t>(reinterpret_cast<intptr_t>(task));
  task->userValue = 0;
  task->formatInfo.width = 0;
  task->formatInfo.height = 0;
  task->formatInfo.frameRate = 0;
}

void CIntelKestrel::BufferTrampoline(void* context, uint8_t** buffer) {
  CIntelKestrel* self = static_cast<CIntelKestrel*>(context);
  // A host that destroyed the object from a callback has let go of its
  // context: no buffer, so the delivery ends here.
  if (self->destructionDeferred) return;
  // Marked so that what cannot run inside the request (a drain, a rebuild)
  // is refused; a host that stops or rebuilds here is caught by the pool.
  ++self->bufferRequestDepth;
  self->poolBufferCallback(self->poolBufferContext, buffer);
  --self->bufferRequestDepth;
}

void CIntelKestrel::OutputTrampoline(void* context, uint8_t* buffer, const OutputFormatInfo*, uint32_t length,
                                     int64_t timeStamp, int32_t) {
  CIntelKestrel* self = static_cast<CIntelKestrel*>(context);
  const EncodingTask* task = reinterpret_cast<const EncodingTask*>(static_cast<intptr_t>(timeStamp));

  FrameStamp stamp;
  if (!task || !self->stamps.Take(task->bitstream.TimeStamp, &stamp)) {
    // An encoder that lost the number: the bytes still reach the host.
    stamp = FrameStamp();
  }
  if (self->destructionDeferred) return;  // destroyed from inside its buffer request
  ++self->framesDelivered;
  ++self->outputDepth;
  self->poolOutputCallback(self->poolOutputContext, buffer, stamp.hasFormat ? &stamp.format : nullptr, length,
                           stamp.timeStamp, stamp.userValue);
  --self->outputDepth;
}

// Draining: everything the encoder still holds comes out, in order, each
// bitstream with its own frame's values.
#include "encoder/IntelKestrel.h"
#include "encoder/lock_holder.h"

HRESULT CIntelKestrel::Flush() {
  CHostCall call(this);
  CLockHolder hold(&stateLock);
  // Inside the buffer request no frame can be delivered: refused before the
  // encoder is asked for anything.
  if (bufferRequestDepth) return KESTREL_NOT_DONE;

  // The host's callbacks run inside AcquireTask and DeliverOldest; should
  // they stop or rebuild the encoder, the drain has nothing left to work on
  // and stops at once.
  const uint64_t changes = pipelineChanges;
  EncodingTask* task = nullptr;
  if (!AcquireFreeTask(&task).Ok() || pipelineChanges != changes) return KESTREL_NOT_DONE;
  if (!encoder) return KESTREL_NOT_DONE;

  // The encoder holds at most what can be in flight; the bound only keeps an
  // encoder that never says it is empty from holding the host for ever.
  const uint64_t maxDrained = static_cast<uint64_t>(stamps.Capacity()) + taskCount + 1;
  for (uint64_t drained = 0; drained < maxDrained; ++drained) {
    TagTask(task);
    bool growthFailed = false;
    mfxStatus status = SubmitToEncoder(nullptr, task, TracePoint::kFlushGrowBuffer, &growthFailed);
    if (growthFailed) return status;
    if (status == MFX_ERR_MORE_DATA) break;
    if (status != MFX_ERR_NONE) return KESTREL_NOT_DONE;
    if (!task->syncPoint) break;
    // Full pool: the oldest bitstream leaves to make room for the next one.
    if (!AcquireFreeTask(&task).Ok() || pipelineChanges != changes) return KESTREL_NOT_DONE;
  }

  TaskStatus delivered = MFX_ERR_NONE;
  do {
    delivered = taskPool.DeliverOldest();
    if (pipelineChanges != changes) return KESTREL_NOT_DONE;
  } while (delivered.Ok());
  return delivered == MFX_ERR_NOT_FOUND ? S_OK : KESTREL_NOT_DONE;
}

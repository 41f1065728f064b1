// Draining: everything the encoder still holds comes out, in order, each
// bitstream with its own frame's values.
#include "encoder/IntelKestrel.h"
#include "encoder/lock_holder.h"

HRESULT CIntelKestrel::Flush() {
  CLockHolder hold(&stateLock);

  EncodingTask* task = nullptr;
  if (taskPool.AcquireTask(&task) != MFX_ERR_NONE) return KESTREL_NOT_DONE;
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
    if (taskPool.AcquireTask(&task) != MFX_ERR_NONE) return KESTREL_NOT_DONE;
  }

  mfxI32 delivered;  // E_FAIL is outside the mfxStatus range
  do {
    delivered = taskPool.DeliverOldest();
  } while (delivered == MFX_ERR_NONE);
  return delivered == MFX_ERR_NOT_FOUND ? S_OK : KESTREL_NOT_DONE;
}

// Draining: everything the encoder still holds comes out, in order, each
// bitstream with its own frame's values.
#include "encoder/IntelKestrel.h"
#include "encoder/host_status.h"
#include "encoder/lock_holder.h"

CIntelKestrel::DrainEnd CIntelKestrel::EndOf(TaskStatus failed) {
  if (failed.IsNoHostBuffer()) return DrainEnd::kNoHostBuffer;
  if (failed.IsPoolReplaced()) return DrainEnd::kHostIntervened;
  if (failed == MFX_ERR_NOT_ENOUGH_BUFFER) return DrainEnd::kNoRoom;
  return DrainEnd::kPipelineFailed;
}

HRESULT CIntelKestrel::Flush() {
  CHostCall call(this);
  // Inside the buffer request no frame can be delivered: refused before the
  // encoder is asked for anything.
  if (bufferRequestDepth) return KESTREL_NOT_DONE;
  const DrainResult drained = Drain();
  if (drained.end == DrainEnd::kEmptied) return S_OK;
  if (drained.end == DrainEnd::kGrowthFailed) return HostStatus(drained.status);
  return KESTREL_NOT_DONE;
}

CIntelKestrel::DrainResult CIntelKestrel::Drain() {
  // frameLock first, as on every path that takes both: the host's callbacks
  // run in here, and a frame they submit takes frameLock.
  CLockHolder frames(&frameLock);
  CLockHolder state(&stateLock);

  // The host's callbacks run inside AcquireTask and DeliverOldest; should
  // they stop, rebuild or destroy the encoder, the drain has nothing left to
  // work on and stops at once.
  const uint64_t changes = pipelineChanges;
  EncodingTask* task = nullptr;
  TaskStatus acquired = AcquireFreeTask(&task);
  if (pipelineChanges != changes) return {DrainEnd::kHostIntervened, MFX_ERR_NONE};
  if (!acquired.Ok()) return {EndOf(acquired), MFX_ERR_NONE};
  if (!encoder) return {DrainEnd::kPipelineFailed, MFX_ERR_NONE};

  // The encoder holds at most what can be in flight; the bound only keeps an
  // encoder that never says it is empty from holding the host for ever.
  const uint64_t maxDrained = static_cast<uint64_t>(stamps.Capacity()) + taskCount + 1;
  for (uint64_t drained = 0; drained < maxDrained; ++drained) {
    TagTask(task);
    bool growthFailed = false;
    const mfxStatus status =
        SubmitToEncoder(nullptr, nullptr, task, TracePoint::kFlushGrowBuffer, &growthFailed);
    if (growthFailed) return {DrainEnd::kGrowthFailed, status};
    if (status == MFX_ERR_MORE_DATA) break;
    if (status != MFX_ERR_NONE) return {DrainEnd::kPipelineFailed, MFX_ERR_NONE};
    if (!task->syncPoint) break;
    // Full pool: the oldest bitstream leaves to make room for the next one.
    acquired = AcquireFreeTask(&task);
    if (pipelineChanges != changes) return {DrainEnd::kHostIntervened, MFX_ERR_NONE};
    if (!acquired.Ok()) return {EndOf(acquired), MFX_ERR_NONE};
  }

  TaskStatus delivered = MFX_ERR_NONE;
  do {
    delivered = taskPool.DeliverOldest();
    if (pipelineChanges != changes) return {DrainEnd::kHostIntervened, MFX_ERR_NONE};
  } while (delivered.Ok());
  if (delivered == MFX_ERR_NOT_FOUND) return {DrainEnd::kEmptied, MFX_ERR_NONE};
  return {EndOf(delivered), MFX_ERR_NONE};
}

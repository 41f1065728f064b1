#include "encoder/task.h"

#include <string.h>

#include <new>

#include "encoder/nal_filter.h"
#include "encoder/sample_utils.h"
#include "platform/trace.h"

namespace {

constexpr mfxU32 kSyncWaitMilliseconds = 190000;
// A runtime that keeps a frame too large for its bitstream answers the sync
// with MFX_ERR_NOT_ENOUGH_BUFFER until it is given room; so much growth, and
// no more, is tried before the frame is given up (a runtime that dropped
// the frame answers the same for ever).
constexpr int kSyncGrowthSteps = 8;
constexpr mfxU32 kMaxGrownBytes = 1u << 30;

void ClearStamps(EncodingTask& task) {
  task.syncPoint = nullptr;
  task.formatInfo.width = 0;
  task.formatInfo.height = 0;
  task.formatInfo.frameRate = 0;
  task.userValue = 0;
  task.timeStamp = 0;
  task.fillNumber = 0;
}

}  // namespace

CEncTaskPool::CEncTaskPool()
    : tasks(nullptr),
      poolSize(0),
      currentIndex(0),
      poolSession(nullptr),
      outputBuffer(nullptr),
      bufferRequestFunction(nullptr),
      outputFunction(nullptr),
      bufferRequestContext(nullptr),
      outputContext(nullptr),
      bufferSize(0),
      fillCounter(0),
      requestingBuffer(false),
      generation(0),
      hostLimit(0) {}

CEncTaskPool::~CEncTaskPool() {
  Teardown();
}

mfxStatus CEncTaskPool::Prepare(MFXVideoSession* session, mfxU32 size, mfxU32 bytes,
                                BufferRequestCallback bufferRequest, OutputCallback output,
                                void* bufferRequestCtx, void* outputCtx) {
  if (!session || !bufferRequest || !output || !bufferRequestCtx || !outputCtx) {
    return MFX_ERR_NULL_PTR;
  }
  if (size == 0) {
    TraceError(TracePoint::kPoolSizeZero);
    return MFX_ERR_NOT_FOUND;
  }
  if (bytes == 0) {
    TraceError(TracePoint::kPoolBufferSizeZero);
    return MFX_ERR_NOT_FOUND;
  }
  if (tasks) Teardown();  // never leak the buffers of an earlier Prepare
  // Zeroed so that, should a buffer fail below, the tasks after it read as
  // empty (no buffer, no sync point) to FindIdleTask, Teardown and the
  // destructor.
  tasks = new (std::nothrow) EncodingTask[size]();
  if (!tasks) return MFX_ERR_MEMORY_ALLOC;
  ++generation;
  poolSession = session;
  poolSize = size;
  bufferSize = bytes;
  bufferRequestFunction = bufferRequest;
  outputFunction = output;
  bufferRequestContext = bufferRequestCtx;
  outputContext = outputCtx;
  for (mfxU32 i = 0; i < poolSize; ++i) {
    EncodingTask& task = tasks[i];
    memset(&task.bitstream, 0, sizeof(task.bitstream));
    if (AllocBitstreamData(&task.bitstream, bytes) != MFX_ERR_NONE) {
      FreeBitstreamData(&task.bitstream);
      TraceError(TracePoint::kPoolAllocBitstream);
      return MFX_ERR_NOT_INITIALIZED;
    }
    ClearStamps(task);
  }
  currentIndex = 0;
  return MFX_ERR_NONE;
}

void CEncTaskPool::NoteFills() {
  for (mfxU32 i = 0; i < poolSize; ++i) {
    EncodingTask& task = tasks[i];
    if (!task.syncPoint) {
      task.fillNumber = 0;
    } else if (task.fillNumber == 0) {
      task.fillNumber = ++fillCounter;
    }
  }
}

mfxU32 CEncTaskPool::FindOldestPending() {
  mfxU32 oldest = poolSize;
  for (mfxU32 i = 0; i < poolSize; ++i) {
    if (tasks[i].syncPoint && (oldest == poolSize || tasks[i].fillNumber < tasks[oldest].fillNumber)) {
      oldest = i;
    }
  }
  return oldest;
}

mfxU32 CEncTaskPool::FindIdleTask() {
  if (!tasks) return poolSize;
  for (mfxU32 i = 0; i < poolSize; ++i) {
    if (!tasks[i].syncPoint) return i;
  }
  return poolSize;
}

TaskStatus CEncTaskPool::AcquireTask(EncodingTask** task) {
  if (!task) return MFX_ERR_NULL_PTR;
  if (!tasks) return MFX_ERR_NOT_INITIALIZED;
  NoteFills();
  mfxU32 index = FindIdleTask();
  if (index == poolSize) {
    const uint64_t before = generation;
    const TaskStatus delivered = DeliverOldest();
    // The host's output function may have torn the pool down or made a new
    // one; a task of that pool is not what the caller asked for.
    if (generation != before) return TaskStatus::PoolReplaced();
    if (delivered.Failed()) {
      TraceError(TracePoint::kPoolDeliverOldest);
      return delivered;
    }
    index = FindIdleTask();
    if (index == poolSize) return MFX_ERR_NOT_ENOUGH_BUFFER;
  }
  // A task gives up its buffer when a growth fails; it must not reach the
  // encoder without one.
  EncodingTask& idle = tasks[index];
  if (!idle.bitstream.Data) {
    const mfxStatus status = AllocBitstreamData(&idle.bitstream, bufferSize);
    if (status != MFX_ERR_NONE) return status;
    idle.bitstream.DataOffset = 0;
    idle.bitstream.DataLength = 0;
  }
  *task = &idle;
  return MFX_ERR_NONE;
}

TaskStatus CEncTaskPool::DeliverOldest() {
  return Deliver(kSyncWaitMilliseconds);
}

TaskStatus CEncTaskPool::DeliverOldestIfDone() {
  return Deliver(0);
}

TaskStatus CEncTaskPool::Deliver(mfxU32 waitMs) {
  if (!tasks || !poolSession) return MFX_ERR_NOT_INITIALIZED;
  if (requestingBuffer) return MFX_ERR_UNDEFINED_BEHAVIOR;
  NoteFills();
  const mfxU32 oldest = FindOldestPending();
  if (oldest == poolSize) return MFX_ERR_NOT_FOUND;
  currentIndex = oldest;
  EncodingTask& task = tasks[currentIndex];

  const mfxStatus synced = SyncGrowing(task, waitMs);
  if (synced == MFX_ERR_NOT_ENOUGH_BUFFER) return GiveUp(task);
  if (synced != MFX_ERR_NONE) return synced;

  mfxBitstream& bs = task.bitstream;
  const uint64_t payloadEnd = static_cast<uint64_t>(bs.DataOffset) + bs.DataLength;
  if (bs.DataLength && (!bs.Data || payloadEnd > bs.MaxLength)) {
    // The encoder reported more than the buffer holds: nothing sound can
    // be copied out of it.
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  if (hostLimit && bs.DataLength > hostLimit) {
    bs.DataLength = FitNalUnits(bs.Data + bs.DataOffset, bs.DataLength, hostLimit);
    if (bs.DataLength > hostLimit) return GiveUp(task);
  }

  // A host that calls back into the encoder from its buffer request would
  // find this task still pending and be handed the same frame again; one
  // that stops or rebuilds the encoder there frees the task under us.
  const uint64_t before = generation;
  requestingBuffer = true;
  bufferRequestFunction(bufferRequestContext, &outputBuffer);
  if (generation != before) {
    outputBuffer = nullptr;
    return TaskStatus::PoolReplaced();
  }
  requestingBuffer = false;
  if (!outputBuffer) return TaskStatus::NoHostBuffer();
  if (bs.DataLength) memcpy(outputBuffer, bs.Data + bs.DataOffset, bs.DataLength);

  // The task is free again before the host sees its frame, so that an
  // output function which submits the next frame (or stops, or rebuilds)
  // finds a consistent pool; nothing of the pool is touched after it.
  uint8_t* const buffer = outputBuffer;
  const OutputFormatInfo format = task.formatInfo;
  const mfxU32 length = bs.DataLength;
  const int64_t timeStamp = task.timeStamp;
  const int32_t userValue = task.userValue;
  bs.DataLength = 0;
  bs.DataOffset = 0;
  ClearStamps(task);
  outputBuffer = nullptr;
  // currentIndex moves to the next task to deliver; with none pending it
  // stays on the task just delivered.
  const mfxU32 next = FindOldestPending();
  if (next != poolSize) currentIndex = next;

  outputFunction(outputContext, buffer, format.frameRate != 0 ? &format : nullptr, length, timeStamp,
                 userValue);
  return MFX_ERR_NONE;
}

mfxStatus CEncTaskPool::SyncGrowing(EncodingTask& task, mfxU32 waitMs) {
  mfxStatus synced = MFXVideoCORE_SyncOperation(*poolSession, task.syncPoint, waitMs);
  for (int step = 0; synced == MFX_ERR_NOT_ENOUGH_BUFFER && step < kSyncGrowthSteps; ++step) {
    mfxBitstream& bs = task.bitstream;
    if (bs.MaxLength >= kMaxGrownBytes) break;
    const mfxU32 doubled =
        bs.MaxLength ? (bs.MaxLength < kMaxGrownBytes / 2 ? bs.MaxLength * 2 : kMaxGrownBytes) : bufferSize;
    if (GrowBitstreamData(&bs, doubled) != MFX_ERR_NONE) break;
    synced = MFXVideoCORE_SyncOperation(*poolSession, task.syncPoint, waitMs);
  }
  return synced;
}

TaskStatus CEncTaskPool::GiveUp(EncodingTask& task) {
  TraceError(TracePoint::kPoolFrameGivenUp);
  task.bitstream.DataLength = 0;
  task.bitstream.DataOffset = 0;
  ClearStamps(task);
  const mfxU32 next = FindOldestPending();
  if (next != poolSize) currentIndex = next;
  return MFX_ERR_NOT_ENOUGH_BUFFER;
}

void CEncTaskPool::Teardown() {
  ++generation;
  if (tasks) {
    for (mfxU32 i = 0; i < poolSize; ++i) FreeBitstreamData(&tasks[i].bitstream);
    delete[] tasks;
  }
  tasks = nullptr;
  poolSession = nullptr;
  currentIndex = 0;
  poolSize = 0;
  outputBuffer = nullptr;
  bufferRequestFunction = nullptr;
  outputFunction = nullptr;
  bufferRequestContext = nullptr;
  outputContext = nullptr;
  bufferSize = 0;
  fillCounter = 0;
  requestingBuffer = false;
  hostLimit = 0;
}

// One host frame into the encoder: checks, a free task, a free surface, the
// load, the stamp, and the encode call.
#include <string.h>

#include "config/format_limits.h"
#include "encoder/IntelKestrel.h"
#include "encoder/host_status.h"
#include "encoder/lock_holder.h"
#include "encoder/sample_utils.h"
#include "platform/sleep.h"
#include "platform/trace.h"

namespace {

const uint32_t kSurfaceWaitMs = 190000;
const uint32_t kSurfacePollMs = 10;
const uint32_t kBusyPollMs = 1;

// Bytes a host picture of w x h occupies in the layout.
int64_t FormatReads(int32_t inputFormat, int64_t width, int64_t height) {
  return inputFormat == KestrelInputFormatYUY2 ? width * height * 2 : width * height * 3 / 2;
}

}  // namespace

mfxU16 CIntelKestrel::FindUnlockedSurface(mfxFrameSurface1* surfaces, mfxU16 count) {
  if (!surfaces) return 0xFFFF;
  // The Media SDK releases surfaces from its own threads; acquire, so that
  // its reads of a released surface come before the next load into it.
  for (mfxU16 i = 0; i < count; ++i)
    if (__atomic_load_n(&surfaces[i].Data.Locked, __ATOMIC_ACQUIRE) == 0) return i;
  return 0xFFFF;
}

HRESULT CIntelKestrel::EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                                   int64_t timeStamp, int32_t userValue) {
  CHostCall call(this);
  CLockHolder hold(&frameLock);
  return EncodeFrameLocked(frame, newFormat, frameSize, timeStamp, userValue);
}

// The length the host declares must match the format its frame is in. With a
// new format that is the new one's full size; the old size is still taken
// when it covers everything the new format reads, for hosts that keep one
// buffer length.
HRESULT CIntelKestrel::FrameSizeCheck(const uint8_t* frame, const FrameFormat* newFormat,
                                      int32_t frameSize) const {
  const int64_t declared = frameSize;
  if (!frame || !newFormat) return declared == static_cast<int64_t>(inputFrameSize) ? S_OK : E_INVALIDARG;
  const int64_t newSize = static_cast<int64_t>(newFormat->width) * newFormat->height * 2;
  if (declared == newSize) return S_OK;
  if (declared == static_cast<int64_t>(inputFrameSize) &&
      declared >= FormatReads(newFormat->inputFormat, newFormat->width, newFormat->height))
    return S_OK;
  return E_INVALIDARG;
}

uint64_t CIntelKestrel::LoadBytes(const mfxFrameInfo& info) const {
  int64_t width = info.CropW, height = info.CropH;
  if (!width || !height) {
    width = info.Width;
    height = info.Height;
  }
  return static_cast<uint64_t>(FormatReads(config.inputFormat, width, height));
}

// Never read past what the host declared, and never encode a picture whose
// geometry is not the one the host's frames have (settings reset under a
// live format) until a format is accepted again. Without surfaces (a rebuild
// that failed) there is nothing to load into: the empty pool answers "not
// done", as for any broken pipeline.
HRESULT CIntelKestrel::GeometryCheck(int32_t frameSize) const {
  if (!surfaces || allocResponse.NumFrameActual == 0) return S_OK;
  const mfxFrameInfo& info = surfaces[0].Info;
  if (frameSize < 0 || LoadBytes(info) > static_cast<uint64_t>(frameSize)) return E_INVALIDARG;
  const int32_t cropW = info.CropW && info.CropH ? info.CropW : info.Width;
  const int32_t cropH = info.CropW && info.CropH ? info.CropH : info.Height;
  if (cropW != formatWidth || cropH != formatHeight) return E_FAIL;
  return S_OK;
}

TaskStatus CIntelKestrel::AcquireFreeTask(EncodingTask** task) {
  TaskStatus acquired = MFX_ERR_NOT_ENOUGH_BUFFER;
  for (mfxU32 tries = 0; tries <= taskCount; ++tries) {
    const uint64_t delivered = framesDelivered;
    acquired = taskPool.AcquireTask(task);
    if (acquired != MFX_ERR_NOT_ENOUGH_BUFFER || framesDelivered == delivered) break;
  }
  return acquired;
}

HRESULT CIntelKestrel::EncodeFrameLocked(const uint8_t* frame, const FrameFormat* newFormat,
                                         int32_t frameSize, int64_t timeStamp, int32_t userValue) {
  if (!encoder) return HostStatus(MFX_ERR_NOT_INITIALIZED);
  if (FrameSizeCheck(frame, newFormat, frameSize) != S_OK) return E_INVALIDARG;
  if (!frame) return S_OK;

  if (newFormat) {
    // The format change drains first, which cannot run inside the buffer
    // request: the frame is not taken and nothing changes.
    if (bufferRequestDepth) return KESTREL_NOT_DONE;
    const FrameFormat copy = *newFormat;
    if (!FormatWithinLimits(copy)) {
      formatValid = false;
      return E_FAIL;
    }
    // The new format goes with its frame. What the drain could not deliver
    // stays with the format it came in; a host that stopped or destroyed
    // the encoder from its callbacks took the frame's pipeline away. Either
    // way nothing changed.
    const bool lowest = eagerDelivery;
    const uint64_t delivered = framesDelivered;
    const RebuildDrain drained = DrainForRebuild();
    if (drained == RebuildDrain::kKeepOld || drained == RebuildDrain::kHostStopped) return KESTREL_NOT_DONE;
    // At the lowest latency no frame is taken after the call ran the host's
    // callbacks (docs/CONTRACT.md): a drain that delivered is all this call
    // does, and the frame offered again finds the encoder empty.
    if (lowest && drained == RebuildDrain::kEmpty && framesDelivered != delivered) return KESTREL_NOT_DONE;
    const mfxStatus opened = RebuildWithFormat(copy);
    if (drained == RebuildDrain::kOldFailed) {
      // In force all the same, but the frame is not taken with the loss.
      TraceError(TracePoint::kFormatDrainLost);
      return HostStatus(kRebuildLostFrames);
    }
    // In force, with no pipeline to take the frame.
    if (opened < MFX_ERR_NONE) return HostStatus(opened);
  }
  if (!formatValid) return E_FAIL;
  const HRESULT fits = GeometryCheck(frameSize);
  if (fits != S_OK) return fits;

  // At the lowest latency the callbacks run only once the frame is taken.
  // When every task still holds a frame (their deliveries failed), those go
  // out first and the frame is not taken: the host offers it again.
  if (eagerDelivery && taskPool.FindIdleTask() == taskPool.Size()) {
    DeliverPending(true);
    return KESTREL_NOT_DONE;
  }

  // The host's callbacks run inside AcquireTask. Should they have stopped,
  // rebuilt or given a new format to the encoder (or refused one), the
  // checks above were made against what is gone: the frame is not taken.
  const uint64_t changes = pipelineChanges;
  EncodingTask* task = nullptr;
  const TaskStatus acquired = AcquireFreeTask(&task);
  if (pipelineChanges != changes || !formatValid || !acquired.Ok()) return KESTREL_NOT_DONE;

  uint32_t elapsed = 0;
  mfxU16 index = FindUnlockedSurface(surfaces, allocResponse.NumFrameActual);
  while (index == 0xFFFF && elapsed < kSurfaceWaitMs) {
    PlatformSleep(kSurfacePollMs);
    elapsed += kSurfacePollMs;
    index = FindUnlockedSurface(surfaces, allocResponse.NumFrameActual);
  }
  if (index == 0xFFFF) {
    TraceError(TracePoint::kEncodeNoFreeSurface);
    return HostStatus(MFX_ERR_MEMORY_ALLOC);
  }
  mfxFrameSurface1* surface = &surfaces[index];

  if (!LoadSurface(frame, surface)) return KESTREL_NOT_DONE;

  FrameStamp* stamp = stamps.Next();
  if (!stamp) return KESTREL_NOT_DONE;
  stamp->timeStamp = timeStamp;
  stamp->userValue = userValue;
  if (newFormat && config.frameRate != 0) {
    stamp->hasFormat = true;
    stamp->format.width = config.width;
    stamp->format.height = config.height;
    stamp->format.frameRate = config.frameRate;
  }
  surface->Data.TimeStamp = stamps.NextNumber();
  TagTask(task);

  // A key frame asked for goes with the frame taken next: this one, once
  // the encoder takes it. The callbacks that could ask have run by now.
  const bool keyFrame = config.keyFrameRequest != 0;
  bool growthFailed = false;
  mfxStatus status = SubmitToEncoder(keyFrame ? &keyFrameControl : nullptr, surface, task,
                                     TracePoint::kEncodeGrowBuffer, &growthFailed);
  if (growthFailed) return HostStatus(status);
  if (status == MFX_ERR_NONE || status == MFX_ERR_MORE_DATA) {
    // Taken (queued, or held by the encoder for later output).
    stamps.Commit();
    if (keyFrame) config.keyFrameRequest = 0;
    // At the lowest latency the frame leaves before the call returns (with
    // B frames, the one the encoder finished for it), after whatever is
    // older. A frame submitted from a callback is left to the delivery that
    // ran it, which goes on to it: the stack does not grow with each.
    // Whatever the callbacks do then, this frame was taken.
    if (eagerDelivery && !InsideCallback()) DeliverPending(task->syncPoint != nullptr);
    return S_OK;
  }
  return KESTREL_NOT_DONE;
}

void CIntelKestrel::DeliverPending(bool wait) {
  const uint64_t changes = pipelineChanges;
  for (;;) {
    const TaskStatus delivered = wait ? taskPool.DeliverOldest() : taskPool.DeliverOldestIfDone();
    if (pipelineChanges != changes) return;
    // A frame given up frees its task (trace 441); the frames after it go on.
    if (delivered == MFX_ERR_NOT_ENOUGH_BUFFER) continue;
    if (!delivered.Ok()) return;
  }
}

mfxStatus CIntelKestrel::SubmitToEncoder(mfxEncodeCtrl* control, mfxFrameSurface1* surface,
                                         EncodingTask* task, TracePoint caller, bool* growthFailed) {
  *growthFailed = false;
  for (;;) {
    mfxStatus status = encoder->EncodeFrameAsync(control, surface, &task->bitstream, &task->syncPoint);
    if (status > MFX_ERR_NONE) {
      if (task->syncPoint) return MFX_ERR_NONE;
      if (status == MFX_WRN_DEVICE_BUSY) PlatformSleep(kBusyPollMs);
      continue;
    }
    if (status == MFX_ERR_NOT_ENOUGH_BUFFER) {
      status = GrowTaskBuffer(task, caller);
      if (status != MFX_ERR_NONE) {
        *growthFailed = true;
        return status;
      }
      continue;
    }
    return status;
  }
}

mfxStatus CIntelKestrel::GrowTaskBuffer(EncodingTask* task, TracePoint caller) {
  mfxVideoParam current;
  memset(&current, 0, sizeof(current));
  mfxStatus status = encoder->GetVideoParam(&current);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kGrowGetVideoParam);
    TraceError(caller);
    return status;
  }
  status = GrowBitstreamData(&task->bitstream, CodedFrameBound(current.mfx));
  if (status != MFX_ERR_NONE) {
    FreeBitstreamData(&task->bitstream);
    task->bitstream.Data = nullptr;
    TraceError(TracePoint::kGrowBitstream);
    TraceError(caller);
    return status;
  }
  return MFX_ERR_NONE;
}

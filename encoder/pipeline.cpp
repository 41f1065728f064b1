// Opening and closing an encoding pipeline: session, encoder, allocator,
// surface pool and tasks, always released in the reverse of what depends on
// what (the pool before its allocator, the allocator before the device).
#include <string.h>

#include <algorithm>
#include <new>

#include "alloc/base_frame_allocator.h"
#include "encoder/IntelKestrel.h"
#include "encoder/hardware_probe.h"
#include "encoder/sample_utils.h"
#include "platform/trace.h"

namespace {

// Frames that can be between the host and the output at once: every surface
// the encoder may hold, every task waiting for delivery, and room for an
// encoder that copies its input and keeps a long look-ahead of its own.
const uint32_t kStampsBeyondSurfaces = 512;

// Automatic choice is left to the dispatcher only where the probe found a
// hardware encoder: otherwise it may pick a hardware runtime whose sessions
// open but whose encoder never does.
mfxIMPL ImplementationFor(int32_t implement, bool hardwareDetected) {
  switch (implement) {
    case H264ImplementSoftware:
      return MFX_IMPL_SOFTWARE;
    case H264ImplementHardware:
      return MFX_IMPL_HARDWARE;
    default:
      return hardwareDetected ? MFX_IMPL_AUTO : MFX_IMPL_SOFTWARE;
  }
}

}  // namespace

mfxStatus CIntelKestrel::OpenPipeline() {
  mfxIMPL implementation = ImplementationFor(config.implement, hardwareDetected);
  ++pipelineChanges;

  if (encoder) {
    delete encoder;
    encoder = nullptr;
  }
  if (static_cast<mfxSession>(session)) (void)CloseSession();  // as in ClosePipeline

  mfxVersion version = {};
  version.Major = 1;
  version.Minor = 0;
  mfxStatus status = session.Init(implementation, &version);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kOpenSessionInit);
    return status;
  }

  status = AttachHardwareDevice();
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kOpenHardwareDevice);
    return status;
  }

  encoder = new (std::nothrow) MFXVideoENCODE(session);
  if (!encoder) return MFX_ERR_MEMORY_ALLOC;

  status = CreateAllocator();
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kOpenCreateAllocator);
    return status;
  }

  PrepareParameters();
  taskCount = 4;

  status = ResetEncoder();
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kOpenResetEncoder);
    return status;
  }
  return MFX_ERR_NONE;
}

mfxStatus CIntelKestrel::ClosePipeline() {
  ++pipelineChanges;
  levelInForce = 0;
  mfxStatus seen = MFX_ERR_NONE;
  if (encoder) {
    // Closed here to read its answer; deleting it closes again, which an
    // encoder that is not initialised answers with MFX_ERR_NOT_INITIALIZED.
    const mfxStatus closed = encoder->Close();
    if (closed < MFX_ERR_NONE && closed != MFX_ERR_NOT_INITIALIZED) seen = closed;
    delete encoder;
    encoder = nullptr;
  }
  // These report nothing: the allocator refuses a response it cannot free
  // without touching anything.
  FreeSurfaces();
  DeleteAllocator();
  taskPool.Teardown();
  eagerDelivery = false;
  // What the encoder still held goes with it: no bitstream of it can leave.
  stamps.Clear();
  const mfxStatus closed = CloseSession();
  return seen != MFX_ERR_NONE ? seen : closed;
}

mfxStatus CIntelKestrel::CloseSession() {
  // A handle the video API refuses to close is its own to keep; ours is
  // cleared either way. A null handle is closed too, and its refusal is no
  // news. The display goes after the session that ran on it.
  const bool sessionOpen = static_cast<mfxSession>(session) != nullptr;
  const mfxStatus closed = session.Close();
  vaDisplay.Close();
  return sessionOpen && closed < MFX_ERR_NONE ? closed : MFX_ERR_NONE;
}

mfxStatus CIntelKestrel::AttachHardwareDevice() {
  if (renderNode.empty()) return MFX_ERR_NONE;  // no hardware, or Windows
  mfxIMPL opened = MFX_IMPL_SOFTWARE;
  // Automatic choice may have given either: the session says which.
  if (session.QueryIMPL(&opened) < MFX_ERR_NONE || MFX_IMPL_BASETYPE(opened) == MFX_IMPL_SOFTWARE)
    return MFX_ERR_NONE;
  if (!vaDisplay.Open(renderNode.c_str())) return MFX_ERR_DEVICE_FAILED;
  return SetHardwareDevice(session, vaDisplay);
}

mfxStatus CIntelKestrel::ResetEncoder() {
  if (!encoder) return MFX_ERR_NOT_INITIALIZED;
  ++pipelineChanges;
  levelInForce = 0;

  mfxStatus status = MFXVideoENCODE_Close(session);
  if (status < MFX_ERR_NONE && status != MFX_ERR_NOT_INITIALIZED) {
    TraceError(TracePoint::kResetEncoderClose);
    return status;
  }

  FreeSurfaces();
  taskPool.Teardown();
  eagerDelivery = false;

  status = AllocateSurfaces();
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kResetAllocateSurfaces);
    return status;
  }

  status = MFXVideoENCODE_Init(session, &videoParam);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kResetEncoderInit);
    return status;
  }

  if (!stamps.Reserve(static_cast<uint32_t>(allocResponse.NumFrameActual) + taskCount +
                      kStampsBeyondSurfaces))
    return MFX_ERR_MEMORY_ALLOC;

  poolBufferCallback = bufferCallback;
  poolOutputCallback = outputCallback;
  poolBufferContext = bufferCallbackContext;
  poolOutputContext = outputCallbackContext;
  // The host's buffer holds four bytes per pixel of the aligned picture
  // (Kestrel.h); the tasks hold that or what the encoder says a frame may
  // need, whichever is more, so that padded frames are taken whole.
  const mfxU32 hostBytes =
      static_cast<mfxU32>(videoParam.mfx.FrameInfo.Width) * videoParam.mfx.FrameInfo.Height * 4;
  taskBufferSize = hostBytes;
  mfxVideoParam inForce;
  memset(&inForce, 0, sizeof(inForce));
  // Without the figure the pool starts at the host's size; a frame that does
  // not fit then grows its task.
  const bool reported = MFXVideoENCODE_GetVideoParam(session, &inForce) >= MFX_ERR_NONE;
  if (reported) taskBufferSize = std::max(hostBytes, CodedFrameBound(inForce.mfx));
  status = taskPool.Prepare(&session, taskCount, taskBufferSize, bufferCallback ? &BufferTrampoline : nullptr,
                            outputCallback ? &OutputTrampoline : nullptr,
                            bufferCallbackContext ? this : nullptr, outputCallbackContext ? this : nullptr);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kResetTaskPoolPrepare);
    return status;
  }
  taskPool.LimitDeliveries(hostBytes);
  eagerDelivery = config.latency == H264LatencyLowest;
  // Known only once the whole pipeline stands: a commit of new rates alone
  // may then go to it in place.
  if (reported) levelInForce = inForce.mfx.CodecLevel;
  return MFX_ERR_NONE;
}

mfxStatus CIntelKestrel::AllocateSurfaces() {
  if (!encoder) return MFX_ERR_NOT_INITIALIZED;

  mfxFrameAllocRequest request;
  memset(&request, 0, sizeof(request));
  mfxStatus status = MFXVideoENCODE_QueryIOSurf(session, &videoParam, &request);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kSurfacesQueryIOSurf);
    return status;
  }

  mfxU16 count = static_cast<mfxU16>(taskCount + request.NumFrameSuggested - 1);
  request.NumFrameMin = count;
  request.NumFrameSuggested = count;
  request.Info = videoParam.mfx.FrameInfo;
  request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                 (config.ioPattern == H264IOPatternVideoMemory ? MFX_MEMTYPE_DXVA2_DECODER_TARGET
                                                               : MFX_MEMTYPE_SYSTEM_MEMORY);

  status = frameAllocator->Alloc(frameAllocator->pthis, &request, &allocResponse);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kSurfacesAlloc);
    return status;
  }

  surfaces = new (std::nothrow) mfxFrameSurface1[allocResponse.NumFrameActual];
  if (!surfaces) return MFX_ERR_MEMORY_ALLOC;

  for (mfxU16 i = 0; i < allocResponse.NumFrameActual; ++i) {
    memset(&surfaces[i], 0, sizeof(surfaces[i]));
    surfaces[i].Info = videoParam.mfx.FrameInfo;
    if (useVideoMemory) {
      surfaces[i].Data.MemId = allocResponse.mids[i];
    } else {
      status = frameAllocator->Lock(frameAllocator->pthis, allocResponse.mids[i], &surfaces[i].Data);
      if (status < MFX_ERR_NONE) {
        TraceError(TracePoint::kSurfacesLock);
        return status;
      }
    }
  }
  return MFX_ERR_NONE;
}

void CIntelKestrel::FreeSurfaces() {
  if (surfaces) {
    delete[] surfaces;
    surfaces = nullptr;
  }
  // Handed back even when empty or already given back: the allocator refuses
  // such a response (MFX_ERR_INVALID_HANDLE) without touching anything, and a
  // response it could not dispose of has no one else to go to.
  if (frameAllocator) (void)frameAllocator->Free(frameAllocator->pthis, &allocResponse);
}

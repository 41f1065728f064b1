// The encoder object: construction and destruction, the input format, the
// callbacks, the properties and the running state.
#include "encoder/IntelKestrel.h"

#include <string.h>

#include "config/format_limits.h"
#include "config/property_rules.h"
#include "encoder/hardware_probe.h"
#include "encoder/host_status.h"
#include "encoder/lock_holder.h"
#include "encoder/params.h"
#include "platform/trace.h"

namespace {

// What GetInfo reports; the host gives the numbers their meaning.
const int32_t kInfoFirst = 360000;
const int32_t kInfoSecond = 1;

}  // namespace

CIntelKestrel::CIntelKestrel(int32_t codecSelector)
    : CKestrel(),
      CPTConfig(&config),
      session(),
      encoder(nullptr),
      taskPool(),
      taskCount(0),
      formatValid(false),
      running(false),
      hardwareDetected(false),
      inputFrameSize(0),
      useVideoMemory(false),
      frameAllocator(nullptr),
      allocatorParams(nullptr),
      surfaces(nullptr),
      direct3d(nullptr),
      deviceManager(nullptr),
      d3dDevice(nullptr),
      resetToken(0),
      bufferCallback(nullptr),
      outputCallback(nullptr),
      bufferCallbackContext(nullptr),
      outputCallbackContext(nullptr),
      formatWidth(0),
      formatHeight(0),
      taskBufferSize(0),
      poolBufferCallback(nullptr),
      poolOutputCallback(nullptr),
      poolBufferContext(nullptr),
      poolOutputContext(nullptr),
      pipelineChanges(0),
      framesDelivered(0),
      bufferRequestDepth(0),
      outputDepth(0),
      hostCallDepth(0),
      destructionDeferred(false),
      freeDeferred(false),
      eagerDelivery(false),
      levelInForce(0) {
  InitializeCriticalSection(&frameLock);
  InitializeCriticalSection(&stateLock);

  memset(&config, 0, sizeof(config));
  memset(&videoParam, 0, sizeof(videoParam));
  memset(&videoParamExtensions, 0, sizeof(videoParamExtensions));
  memset(&allocResponse, 0, sizeof(allocResponse));
  memset(&configInForce, 0, sizeof(configInForce));
  memset(&keyFrameControl, 0, sizeof(keyFrameControl));
  keyFrameControl.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;

  if (codecSelector == 0) videoParam.mfx.CodecId = MFX_CODEC_AVC;
  running = false;

  // A store that could not be built makes the whole object unusable; the
  // factory gives it back without probing or applying anything.
  if (!IsBuilt()) return;

  hardwareDetected = ProbeHardware(&session, &renderNode);
  ResetToDefaults();
  // Not running: nothing to drain or open, only the parameters to prepare.
  (void)Apply();

  config.hardwareAvailable = hardwareDetected ? 1 : 0;
  formatValid = true;
  inputFrameSize = 0;
}

CIntelKestrel::~CIntelKestrel() {
  {
    CLockHolder hold(&stateLock);
    if (running) running = false;
    // Also whatever a failed open left behind: absent parts are skipped.
    // Nothing is left to tell of a close that failed.
    (void)ClosePipeline();
  }
  DeleteCriticalSection(&stateLock);
  DeleteCriticalSection(&frameLock);
}

// Declared as a destroying delete, so that a delete-expression (the host's,
// through the virtual destructor, or DeleteKestrel's) calls this before any
// destructor has run: the object stays whole while a call under way still
// uses it.
void CIntelKestrel::operator delete(CIntelKestrel* object, std::destroying_delete_t) {
  if (object->DeferDestruction(true)) return;
  void* const memory = dynamic_cast<void*>(object);  // the most derived object's start
  object->~CIntelKestrel();
  ::operator delete(memory);
}

#ifdef KESTREL_DELETING_DESTRUCTOR
// What an MSVC host's delete calls, and DeleteKestrel. Bit 1 (an array
// delete) cannot arise: the objects come one at a time from the factory.
void* CIntelKestrel::DeletingDestructor(unsigned int flags) {
  if (flags & 1)
    delete this;  // the deferral lives in operator delete
  else if (!DeferDestruction(false))
    this->~CIntelKestrel();
  return this;
}
#endif

bool CIntelKestrel::Built() const {
  return IsBuilt();
}

bool CIntelKestrel::DeferDestruction(bool free) {
  if (hostCallDepth == 0) return false;
  // Asked twice from the callbacks, the object still goes once.
  if (!destructionDeferred) freeDeferred = free;
  destructionDeferred = true;
  ++pipelineChanges;  // the calls under way stop at their next look
  return true;
}

void CIntelKestrel::DestroyDeferred() {
  if (freeDeferred)
    delete this;  // no call under way now: destroyed and freed at once
  else
    this->~CIntelKestrel();
}

CIntelKestrel::RebuildDrain CIntelKestrel::DrainForRebuild() {
  if (!running) return RebuildDrain::kEmpty;
  // The host's callbacks run inside the drain. A frame submitted there goes
  // in after the encoder was asked to empty, and a rebuild there drains the
  // old pipeline itself but may leave frames in its new one: either way the
  // drain runs again while it brings frames out. Frames the host dropped
  // itself (Stop, a destruction) are not the rebuild's to keep.
  const int kMaxDrains = 5;
  for (int round = 0; round < kMaxDrains; ++round) {
    const uint64_t changes = pipelineChanges;
    const uint64_t delivered = framesDelivered;
    const DrainResult drained = Drain();
    if (!running || destructionDeferred) return RebuildDrain::kHostStopped;
    if (stamps.Held() == 0) return RebuildDrain::kEmpty;
    if (pipelineChanges != changes) continue;  // rebuilt from a callback: drain the new pipeline
    switch (drained.end) {
      case DrainEnd::kEmptied:
        // Nothing more came out: stamps still held are of bitstreams that
        // left without their number.
        if (framesDelivered == delivered) return RebuildDrain::kEmpty;
        continue;
      case DrainEnd::kNoHostBuffer:
      case DrainEnd::kNoRoom:
      case DrainEnd::kHostIntervened:
        // Still inside and still deliverable: the host gets them later.
        return RebuildDrain::kKeepOld;
      case DrainEnd::kPipelineFailed:
      case DrainEnd::kGrowthFailed:
        return RebuildDrain::kOldFailed;
    }
  }
  return RebuildDrain::kKeepOld;  // the host keeps submitting from its callbacks
}

mfxStatus CIntelKestrel::RebuildWithFormat(const FrameFormat& format) {
  if (destructionDeferred) return MFX_ERR_NONE;  // everything goes with the object
  // A close that fails has nothing left to keep: the open below starts anew.
  if (running) (void)ClosePipeline();
  config.width = format.width;
  config.height = format.height;
  config.inputFormat = format.inputFormat;
  config.aspectWidth = format.aspectWidth;
  config.aspectHeight = format.aspectHeight;
  config.frameRate = format.frameRate;
  inputFrameSize = static_cast<mfxU32>(format.width) * static_cast<mfxU32>(format.height) * 2;
  formatWidth = format.width;
  formatHeight = format.height;
  formatValid = true;
  if (!running) {
    PrepareParameters();
    return MFX_ERR_NONE;
  }
  return OpenPipeline();
}

HRESULT CIntelKestrel::SetInputFormat(const FrameFormat* format) {
  if (!format) return E_POINTER;
  CHostCall call(this);
  // Inside the buffer request no frame can be delivered, so the drain the
  // rebuild begins with could not run: refused, nothing changed.
  if (bufferRequestDepth) return E_FAIL;
  if (!FormatWithinLimits(*format)) {
    formatValid = false;
    return E_FAIL;
  }
  const RebuildDrain drained = DrainForRebuild();
  // The frames inside stay with the pipeline and the format they came in.
  if (drained == RebuildDrain::kKeepOld) return E_FAIL;
  // The format is in force whatever the open answers; a pipeline that did
  // not open says so, as Start would (its own trace lines have said why).
  // Frames lost in the drain are the graver news.
  const mfxStatus opened = RebuildWithFormat(*format);
  if (drained == RebuildDrain::kOldFailed) {
    TraceError(TracePoint::kFormatDrainLost);
    return HostStatus(kRebuildLostFrames);
  }
  return HostStatus(opened);
}

HRESULT CIntelKestrel::GetInfo(int32_t* first, int32_t* second) {
  if (!first || !second) return E_POINTER;
  *first = kInfoFirst;
  *second = kInfoSecond;
  return S_OK;
}

HRESULT CIntelKestrel::SetProperty(const GUID* key, const int32_t* value) {
  if (!value) return E_POINTER;
  VARIANT variant;
  memset(&variant, 0, sizeof(variant));
  VariantInit(&variant);
  variant.vt = VT_INT;
  variant.intVal = *value;
  return SetValue(key, &variant);
}

HRESULT CIntelKestrel::GetProperty(const GUID* key, int32_t* value) {
  if (!value) return E_POINTER;
  VARIANT variant;
  memset(&variant, 0, sizeof(variant));  // a failed read then leaves 0, not stack bytes
  VariantInit(&variant);
  HRESULT result = GetValue(key, &variant);
  *value = variant.intVal;
  VariantClear(&variant);
  return result;
}

HRESULT CIntelKestrel::GetPropertyDefault(const GUID* key, int32_t* value) {
  if (!value) return E_POINTER;
  VARIANT variant;
  memset(&variant, 0, sizeof(variant));
  VariantInit(&variant);
  HRESULT result = GetDefault(key, &variant);
  *value = variant.intVal;
  VariantClear(&variant);
  return result;
}

HRESULT CIntelKestrel::ResetProperties() {
  CHostCall call(this);
  if (bufferRequestDepth) return E_UNEXPECTED;  // as a commit
  CLockHolder hold(&frameLock);
  // Drained before the defaults are written, so that a drain that cannot
  // finish leaves the settings as they were.
  const RebuildDrain drained = DrainForRebuild();
  if (drained == RebuildDrain::kKeepOld) return E_UNEXPECTED;
  ResetToDefaults();
  return RebuildWithSettings(drained);
}

HRESULT CIntelKestrel::CommitProperties() {
  CHostCall call(this);
  return Commit();
}

HRESULT CIntelKestrel::SetBufferCallback(void* context, BufferRequestCallback fn) {
  bufferCallback = fn;
  bufferCallbackContext = context;
  return S_OK;
}

HRESULT CIntelKestrel::SetOutputCallback(void* context, OutputCallback fn) {
  outputCallback = fn;
  outputCallbackContext = context;
  return S_OK;
}

HRESULT CIntelKestrel::Start() {
  CLockHolder hold(&stateLock);
  if (running) return S_OK;
  running = true;
  return HostStatus(OpenPipeline());
}

HRESULT CIntelKestrel::Stop() {
  CLockHolder hold(&stateLock);
  if (running) {
    running = false;
    // Stop always succeeds: a close the video API refused leaves nothing of
    // ours open.
    (void)ClosePipeline();
  }
  return S_OK;
}

HRESULT CIntelKestrel::Validate(const GUID* key, const VARIANT* value) {
  return ValidateProperty(key, value, config, hardwareDetected);
}

HRESULT CIntelKestrel::IsSupported(const GUID* key) {
  return IsSupportedProperty(key);
}

HRESULT CIntelKestrel::Apply() {
  CLockHolder hold(&frameLock);
  // New rates alone go to the running encoder as they are, which needs no
  // frame delivered: from inside the buffer request too.
  if (ResetRatesInPlace()) return S_OK;
  // Inside the buffer request the drain of a running encoder could not run:
  // refused, the stored settings wait for the next commit.
  if (bufferRequestDepth) return E_UNEXPECTED;
  // The stored settings stay stored when the drain cannot finish; the old
  // pipeline goes on with the parameters it was opened with.
  const RebuildDrain drained = DrainForRebuild();
  if (drained == RebuildDrain::kKeepOld) return E_UNEXPECTED;
  return RebuildWithSettings(drained);
}

HRESULT CIntelKestrel::RebuildWithSettings(RebuildDrain drained) {
  if (destructionDeferred) return S_OK;  // everything goes with the object
  // A close that fails has nothing left to keep: the open below starts anew.
  if (running) (void)ClosePipeline();
  PrepareParameters();
  // The settings are in force whatever the open answers; a failed reopen
  // leaves the encoder running but broken, and says so, as Start would.
  // Frames lost in the drain are the graver news.
  const mfxStatus opened = running ? OpenPipeline() : MFX_ERR_NONE;
  if (drained == RebuildDrain::kOldFailed) {
    TraceError(TracePoint::kCommitDrainLost);
    return HostStatus(kRebuildLostFrames);
  }
  return HostStatus(opened);
}

void CIntelKestrel::PrepareParameters() {
  ::PrepareParameters(&config, hardwareDetected, &videoParamExtensions, &videoParam);
  configInForce = config;
}

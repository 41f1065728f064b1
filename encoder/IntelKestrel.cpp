// The encoder object: construction and destruction, the input format, the
// callbacks, the properties and the running state.
#include "encoder/IntelKestrel.h"

#include <string.h>

#include "config/format_limits.h"
#include "config/property_rules.h"
#include "encoder/hardware_probe.h"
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
      hostCallDepth(0),
      deletionDeferred(false) {
  InitializeCriticalSection(&frameLock);
  InitializeCriticalSection(&stateLock);

  memset(&config, 0, sizeof(config));
  memset(&videoParam, 0, sizeof(videoParam));
  memset(&allocResponse, 0, sizeof(allocResponse));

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
    ReleasePipeline();
  }
  DeleteCriticalSection(&stateLock);
  DeleteCriticalSection(&frameLock);
}

#ifdef KESTREL_DELETING_DESTRUCTOR
// What an MSVC host's delete calls. Bit 1 (an array delete) cannot arise: the
// objects come one at a time from the factory.
void* CIntelKestrel::DeletingDestructor(unsigned int flags) {
  if (flags & 1)
    delete this;
  else
    this->~CIntelKestrel();
  return this;
}
#endif

bool CIntelKestrel::Built() const {
  return IsBuilt();
}

bool CIntelKestrel::DeferDeletion() {
  if (hostCallDepth == 0) return false;
  deletionDeferred = true;
  ++pipelineChanges;  // the calls under way stop at their next look
  return true;
}

bool CIntelKestrel::DrainLosesFrames() {
  // The host's callbacks run inside the drain. A frame submitted there goes
  // in after the encoder was asked to empty, and a rebuild there drains the
  // old pipeline itself but may leave frames in its new one: either way the
  // drain runs again while it brings frames out. Frames the host dropped
  // itself (Stop, DeleteKestrel) are not lost by the rebuild.
  const int kMaxDrains = 5;
  for (int round = 0; round < kMaxDrains; ++round) {
    const uint64_t changes = pipelineChanges;
    const uint64_t delivered = framesDelivered;
    const HRESULT drained = Flush();
    if (!running || deletionDeferred || stamps.Held() == 0) return false;
    if (pipelineChanges != changes) continue;  // rebuilt from a callback: drain the new pipeline
    if (drained != S_OK) return true;          // failed with frames inside
    // Emptied, and nothing more came out: stamps still held are of
    // bitstreams that left without their number.
    if (framesDelivered == delivered) return false;
  }
  return true;  // the host keeps submitting from its callbacks
}

HRESULT CIntelKestrel::SetInputFormat(const FrameFormat* format) {
  if (!format) return E_POINTER;
  CHostCall call(this);
  // Inside the buffer request no frame can be delivered, so the drain the
  // rebuild begins with could not run: refused, nothing changed.
  if (bufferRequestDepth) return KESTREL_NOT_DONE;
  formatValid = false;
  if (!FormatWithinLimits(*format)) return E_FAIL;

  bool lost = false;
  if (running) {
    lost = DrainLosesFrames();
    (void)ClosePipeline();  // always MFX_ERR_NONE
  }

  config.width = format->width;
  config.height = format->height;
  config.inputFormat = format->inputFormat;
  config.aspectWidth = format->aspectWidth;
  config.aspectHeight = format->aspectHeight;
  config.frameRate = format->frameRate;
  inputFrameSize = static_cast<mfxU32>(format->width) * static_cast<mfxU32>(format->height) * 2;
  formatWidth = format->width;
  formatHeight = format->height;
  formatValid = true;

  if (running && !deletionDeferred) {
    // The format is accepted whatever the open answers: a pipeline that did
    // not open answers every frame with 1 until the next open, and its own
    // trace lines have said why.
    (void)OpenPipeline();
  } else {
    PrepareParameters();
  }
  if (lost) {
    TraceError(TracePoint::kFormatDrainLost);
    return kRebuildLostFrames;
  }
  return S_OK;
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
  if (bufferRequestDepth) return KESTREL_NOT_DONE;  // as a commit
  ResetToDefaults();
  return Apply();
}

HRESULT CIntelKestrel::CommitProperties() {
  CHostCall call(this);
  // Inside the buffer request the drain of a running encoder could not run:
  // refused, the stored settings wait for the next commit.
  if (bufferRequestDepth) return KESTREL_NOT_DONE;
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
  return OpenPipeline();
}

HRESULT CIntelKestrel::Stop() {
  CLockHolder hold(&stateLock);
  if (running) {
    running = false;
    ReleasePipeline();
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
  bool lost = false;
  if (running) {
    lost = DrainLosesFrames();
    ReleasePipeline();
  }
  PrepareParameters();
  // A failed reopen leaves the encoder running but broken, as a failed
  // open of a format does; every frame then answers 1 until the next open.
  if (running && !deletionDeferred) (void)OpenPipeline();
  if (lost) {
    TraceError(TracePoint::kCommitDrainLost);
    return kRebuildLostFrames;
  }
  return S_OK;
}

void CIntelKestrel::PrepareParameters() {
  ::PrepareParameters(&config, hardwareDetected, &videoParam);
}

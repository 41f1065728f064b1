// The failure trace: one line per failing check, naming the source unit that
// holds the check and the check's number. Hosts read these lines, so every
// number and unit below is fixed; a new check takes a new number.
#ifndef KESTREL_PLATFORM_TRACE_H
#define KESTREL_PLATFORM_TRACE_H

extern const char kUnitIntelKestrel[];       // ".\IntelKestrel": encoder object and pipeline
extern const char kUnitSampleUtils[];        // ".\sample_utils": bitstream and aspect helpers
extern const char kUnitTask[];               // ".\task": the task pool
extern const char kUnitD3DFrameAllocator[];  // ".\d3d_frame_allocator": video-memory frames

// Each check by what failed; the value is the number the line carries.
enum class TracePoint : int {
  // .\IntelKestrel: opening the pipeline.
  kOpenSessionInit = 255,      // MFXInit
  kOpenHardwareDevice = 256,   // a hardware session's VA display: not opened, or refused
  kOpenCreateAllocator = 261,  // CreateAllocator, after its own line
  kOpenResetEncoder = 269,     // ResetEncoder, after its own line
  kResetEncoderClose = 1310,   // MFXVideoENCODE_Close (not MFX_ERR_NOT_INITIALIZED)
  kResetAllocateSurfaces = 1317,
  kResetEncoderInit = 1323,  // MFXVideoENCODE_Init
  kResetTaskPoolPrepare = 1327,
  kSurfacesQueryIOSurf = 1139,
  kSurfacesAlloc = 1159,
  kSurfacesLock = 1178,  // system-memory surface
  kAllocatorCreateDevice = 1195,
  kAllocatorSetHandle = 1203,
  kAllocatorSetFrameAllocator = 1231,
  kAllocatorConfigure = 1249,
  // .\IntelKestrel: frames and draining.
  kEncodeNoFreeSurface = 402,
  kGrowGetVideoParam = 1294,  // then the caller's line
  kGrowBitstream = 1298,      // then the caller's line
  kEncodeGrowBuffer = 485,    // a growth inside EncodeFrame failed
  kFlushGrowBuffer = 312,     // a growth inside Flush failed
  // .\IntelKestrel: a rebuild whose drain lost frames the encoder had accepted.
  kFormatDrainLost = 172,   // SetInputFormat (also a frame with a new format)
  kCommitDrainLost = 1271,  // CommitProperties, ResetProperties
  // .\IntelKestrel: a commit of new rates alone that the running encoder did
  // not take in place; the commit rebuilds instead.
  kRatesQuery = 1340,  // MFXVideoENCODE_Query refused the new rates
  kRatesReset = 1344,  // MFXVideoENCODE_Reset refused them
  // .\task
  kPoolSizeZero = 190,
  kPoolBufferSizeZero = 191,
  kPoolAllocBitstream = 211,
  kPoolDeliverOldest = 432,
  kPoolFrameGivenUp = 441,  // a frame no buffer holds: its task is freed
  // .\sample_utils
  kBitstreamCapacityZero = 118,
  kBitstreamNotGrown = 136,
  kAspectWidthZero = 406,  // ComputeAspectRatio, inputs in order
  kAspectHeightZero = 407,
  kCodedWidthZero = 408,
  kCodedHeightZero = 409,
  // .\d3d_frame_allocator
  kAllocatorProcessorSurfaces = 138,  // the decoder service made no surfaces (E_NOTIMPL)
};

// The unit whose check a point is.
const char* TraceUnit(TracePoint point);

// Where trace lines go. The default writes the line
// "\n\nReturn on error: <unit>\t<number>\n" to standard output through the C
// run-time's formatted print. The sink is process-wide and reached only from
// inside the library's own objects (tests link them directly); a host of the
// shipped library keeps the default.
struct TraceSink {
  void (*write)(void* context, TracePoint point);
  void* context;
};

// Installs `sink` (which must outlive its use; null restores the default) and
// returns the sink that was in force.
const TraceSink* SetTraceSink(const TraceSink* sink);

void TraceError(TracePoint point);

#endif  // KESTREL_PLATFORM_TRACE_H

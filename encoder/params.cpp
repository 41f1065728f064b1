#include "encoder/params.h"

#include <math.h>
#include <string.h>
#include <vpl/mfxvideo++.h>

#include <memory>
#include <new>

#include "config/property_rules.h"
#include "encoder/sample_utils.h"

namespace {

// The settings are 32-bit; 16-bit fields take the low 16 bits.
mfxU16 Low16(int64_t value) {
  return static_cast<mfxU16>(static_cast<uint64_t>(value));
}

mfxU32 RoundUp(int32_t value, uint32_t multiple) {
  return (static_cast<uint32_t>(value) + multiple - 1) & ~(multiple - 1);
}

mfxU16 PicStructFor(H264PicCodingMode mode) {
  switch (mode) {
    case H264PicCodingFieldTFF:
      return MFX_PICSTRUCT_FIELD_TFF;
    case H264PicCodingFieldBFF:
      return MFX_PICSTRUCT_FIELD_BFF;
    default:
      return MFX_PICSTRUCT_PROGRESSIVE;
  }
}

mfxU16 TargetUsageFor(H264SearchMode mode) {
  switch (mode) {
    case H264SearchModeSpeed:
      return MFX_TARGETUSAGE_BEST_SPEED;
    case H264SearchModeBalanced:
      return MFX_TARGETUSAGE_BALANCED;
    default:
      return MFX_TARGETUSAGE_BEST_QUALITY;
  }
}

// A host that asks for a restricted profile must get a stream of it; the
// unrestricted setting leaves the choice to the encoder.
mfxU16 CodecProfileFor(H264Profile profile) {
  switch (profile) {
    case H264ProfileBaseline:
      return MFX_PROFILE_AVC_BASELINE;
    case H264ProfileMain:
      return MFX_PROFILE_AVC_MAIN;
    case H264ProfileExtended:
      return MFX_PROFILE_AVC_EXTENDED;
    default:
      return MFX_PROFILE_UNKNOWN;
  }
}

// A level asked for is the level the stream says, raised by the encoder only
// where the stream needs more. The default, the highest, asks for nothing:
// written into every stream, it would claim more than most pictures need
// and more than many decoders take.
mfxU16 CodecLevelFor(H264Level level) {
  return level == H264Level52 ? mfxU16(MFX_LEVEL_UNKNOWN) : Low16(level);
}

// The rate control and its figures. The constant quality is the video API's
// ICQ, or under a cap its QVBR, whose quality rides in the third coding
// options; the cap is its peak and its target alike.
void FillRateControl(const H264EncoderConfig& config, VideoParamExtensions* extensions, mfxInfoMFX& mfx,
                     mfxU16* attachedCount) {
  switch (config.rcMode) {
    case H264RCModeCBR:
      mfx.RateControlMethod = MFX_RATECONTROL_CBR;
      break;
    case H264RCModeCRF:
      if (config.qualityMaxKbps == 0) {
        mfx.RateControlMethod = MFX_RATECONTROL_ICQ;
        mfx.ICQQuality = Low16(config.quality);  // in place of the target
        mfx.MaxKbps = 0;
        return;
      }
      mfx.RateControlMethod = MFX_RATECONTROL_QVBR;
      mfx.TargetKbps = Low16(config.qualityMaxKbps);
      mfx.MaxKbps = Low16(config.qualityMaxKbps);
      extensions->codingOption3.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
      extensions->codingOption3.Header.BufferSz = sizeof(extensions->codingOption3);
      extensions->codingOption3.QVBRQuality = Low16(config.quality);
      extensions->attached[(*attachedCount)++] = &extensions->codingOption3.Header;
      return;
    default:
      mfx.RateControlMethod = MFX_RATECONTROL_VBR;
      break;
  }
  mfx.TargetKbps = Low16(config.targetKbps);
  mfx.MaxKbps = Low16(config.maxKbps);
}

// The colour description, attached only where the settings say something:
// unspecified throughout, the record carries no buffer.
void FillSignalInfo(const H264EncoderConfig& config, VideoParamExtensions* extensions,
                    mfxU16* attachedCount) {
  const bool described = config.colourPrimaries != H264PrimariesUnspecified ||
                         config.transferCharacteristics != H264TransferUnspecified ||
                         config.matrixCoefficients != H264MatrixUnspecified;
  if (!described && config.colourRange == H264ColourRangeUnspecified) return;
  mfxExtVideoSignalInfo& signal = extensions->signalInfo;
  signal.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
  signal.Header.BufferSz = sizeof(signal);
  signal.VideoFormat = 5;  // unspecified
  signal.VideoFullRange = config.colourRange == H264ColourRangeFull ? 1 : 0;
  signal.ColourDescriptionPresent = described ? 1 : 0;
  signal.ColourPrimaries = Low16(config.colourPrimaries);
  signal.TransferCharacteristics = Low16(config.transferCharacteristics);
  signal.MatrixCoefficients = Low16(config.matrixCoefficients);
  extensions->attached[(*attachedCount)++] = &signal.Header;
}

// What the session is for tells an encoder how long a picture may wait: a
// video conference (someone watches every picture: no look-ahead, no frames
// held for threads) or an archive (nobody waits: as many pictures in flight
// as code fastest). Any runtime reads it in that sense. It rides in the third
// coding options, which a constant quality under a cap may carry already;
// the default names no scenario, as before the property.
void FillScenario(const H264EncoderConfig& config, VideoParamExtensions* extensions, mfxU16* attachedCount) {
  if (config.latency != H264LatencyLowest && config.latency != H264LatencyThroughput) return;
  mfxExtCodingOption3& option3 = extensions->codingOption3;
  if (option3.Header.BufferId != MFX_EXTBUFF_CODING_OPTION3) {
    option3.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
    option3.Header.BufferSz = sizeof(option3);
    extensions->attached[(*attachedCount)++] = &option3.Header;
  }
  option3.ScenarioInfo =
      config.latency == H264LatencyLowest ? MFX_SCENARIO_VIDEO_CONFERENCE : MFX_SCENARIO_ARCHIVE;
}

// Saturates: a rate far beyond any the input format admits must not turn
// into an undefined conversion.
mfxU32 ToU32(double value) {
  return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<mfxU32>(value);
}

}  // namespace

void FrameRateToFraction(int32_t frameRate, mfxU32* numerator, mfxU32* denominator) {
  // A negative rate has no fraction; the encoder refuses 0/1 cleanly.
  const double x = frameRate > 0 ? frameRate / 100.0 : 0.0;
  const double n = trunc(x + 0.5);
  if (fabs(n - x) < 0.0001) {
    *numerator = ToU32(n);
    *denominator = 1;
    return;
  }
  const double m = 1000.0 * trunc(x * 1.001 + 0.5);
  if (fabs(m - 1001.0 * x) < 10.0) {
    *numerator = ToU32(m);
    *denominator = 1001;
    return;
  }
  *numerator = ToU32(trunc(x * 10000.0 + 0.5));
  *denominator = 10000;
}

void FillVideoParam(const H264EncoderConfig& config, VideoParamExtensions* extensions,
                    mfxVideoParam* videoParam) {
  mfxInfoMFX& mfx = videoParam->mfx;
  mfxFrameInfo& frame = mfx.FrameInfo;

  memset(extensions, 0, sizeof(*extensions));
  mfxU16 attachedCount = 0;
  FillRateControl(config, extensions, mfx, &attachedCount);
  FillSignalInfo(config, extensions, &attachedCount);
  FillScenario(config, extensions, &attachedCount);
  videoParam->NumExtParam = attachedCount;
  videoParam->ExtParam = attachedCount ? extensions->attached : nullptr;

  frame.PicStruct = PicStructFor(config.picCodingMode);
  frame.Width = static_cast<mfxU16>(RoundUp(config.width, 16));
  // Field pictures need a height in whole macroblock pairs.
  frame.Height =
      static_cast<mfxU16>(RoundUp(config.height, frame.PicStruct == MFX_PICSTRUCT_PROGRESSIVE ? 16 : 32));
  frame.CropX = 0;
  frame.CropY = 0;
  frame.CropW = Low16(config.width);
  frame.CropH = Low16(config.height);
  frame.FourCC = MFX_FOURCC_NV12;
  frame.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  FrameRateToFraction(config.frameRate, &frame.FrameRateExtN, &frame.FrameRateExtD);

  mfx.GopPicSize = Low16(config.gopSize);
  // 0 would mean "encoder's choice", which brings B frames back.
  mfx.GopRefDist = Low16(int64_t(config.bFrames) + 1);
  mfx.NumRefFrame = Low16(config.refFrames);
  mfx.CodecProfile = CodecProfileFor(config.profile);
  mfx.CodecLevel = CodecLevelFor(config.level);

  // The display aspect describes the picture the viewer sees: the cropped
  // size, not the coded one padded to macroblocks. Aspect terms the host
  // left at 0 write nothing and the previous ratio stays.
  (void)ComputeAspectRatio(static_cast<mfxU32>(config.aspectWidth), static_cast<mfxU32>(config.aspectHeight),
                           frame.CropW, frame.CropH, &frame.AspectRatioW, &frame.AspectRatioH);

  mfx.TargetUsage = TargetUsageFor(config.searchMode);
  videoParam->IOPattern = Low16(config.ioPattern);
  // Lowest: the library synchronises every frame before it gives the next
  // (docs/CONTRACT.md); otherwise the encoder's own choice, as before.
  videoParam->AsyncDepth = config.latency == H264LatencyLowest ? 1 : 0;
}

void TrialInitialise(H264EncoderConfig* config, mfxVideoParam* videoParam) {
  {
    MFXVideoSession session;
    mfxVersion version = {};
    version.Major = 1;
    version.Minor = 0;
    // Unchecked: without a session the Init below fails and nothing changes.
    session.Init(MFX_IMPL_SOFTWARE, &version);
    std::unique_ptr<MFXVideoENCODE> encoder(new (std::nothrow) MFXVideoENCODE(session));
    if (!encoder) return;

    videoParam->IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    if (encoder->Init(videoParam) == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
      // Lower only: a rate the encoder found too high comes down, a modest
      // one stays as the host set it.
      if (config->targetKbps > kTrialRateCeilingKbps) config->targetKbps = kTrialRateCeilingKbps;
      if (config->maxKbps > kTrialRateCeilingKbps) config->maxKbps = kTrialRateCeilingKbps;
    }
    encoder.reset();  // closes the encoder before its session goes
  }
  videoParam->IOPattern = Low16(config->ioPattern);
}

void PrepareParameters(H264EncoderConfig* config, bool hardwareDetected, VideoParamExtensions* extensions,
                       mfxVideoParam* videoParam) {
  NormalizeConfig(config, hardwareDetected);
  FillVideoParam(*config, extensions, videoParam);
  TrialInitialise(config, videoParam);
}

/*
 * Turns the stream parameters a host asks for into settings the encoder can run with, and turns
 * those settings back into parameters to report. CorrectVideoParam edits the host's structure in
 * place and decides whether the request can be used; CompleteConfig reads such a structure,
 * replaces zeros with defaults and derives level, buffer and delay; DescribeConfig writes the
 * result back. The correction calls the completion itself, at its end, to test the level asked
 * for. No state is kept between calls: what one step knows reaches the next through mfxVideoParam
 * or EncodeConfig.
 */
#include "runtime/encode_config.h"

#include <math.h>
#include <string.h>
#include <x264.h>

#include <algorithm>

#include "runtime/avc_levels.h"
#include "runtime/ext_buffers.h"
#include "runtime/x264_preset.h"

namespace kestrel_rt {
namespace {

// Longest side accepted, in pixels. A longer one makes the request unusable instead of being cut
// down.
constexpr uint16_t kMaxSide = 8192;
// GopRefDist counts the step from one reference frame to the next, so 16 B frames between them
// allow a distance of 17.
constexpr uint16_t kMaxBFrames = 16;
constexpr uint16_t kMaxRefs = 16;

// Other picture structures, such as those with repeated fields, are not fields here, and
// CorrectVideoParam turns them down unless they are progressive or unknown.
bool IsField(uint16_t picStruct) {
  return picStruct == MFX_PICSTRUCT_FIELD_TFF || picStruct == MFX_PICSTRUCT_FIELD_BFF;
}

// Sets the flag when the value really differs and leaves it alone otherwise, so one flag can
// gather the outcome of many calls. Callers name mfxU16 explicitly because the constants they pass
// would deduce another type than the field.
template <typename T>
void Correct(T& field, T value, bool& changed) {
  if (field != value) {
    field = value;
    changed = true;
  }
}

// A multiplier of 0 counts as 1, as the API has it. The operands are widened first; the largest
// product, 65535 * 65535, still fits 32 bits.
uint32_t Scaled(uint16_t value, uint16_t multiplier) {
  return uint32_t(value) * (multiplier ? multiplier : 1);
}

// Drops the constraint flags, which the API keeps above the low byte, so that Constrained Baseline
// and Baseline compare equal.
uint16_t BaseProfile(uint16_t profile) {
  return profile & 0xFF;
}

// The rate controls that fill a coded picture buffer at a rate, which the
// level then has to hold; constant QP and ICQ code without one.
bool HasRateBuffer(uint16_t rateControl) {
  return rateControl == MFX_RATECONTROL_CBR || rateControl == MFX_RATECONTROL_VBR ||
         rateControl == MFX_RATECONTROL_QVBR;
}

// A code of one of Annex E's tables that libx264 writes: its table of names
// has a name for it (the reserved codes have an empty one).
bool Named(const char* const* names, uint16_t code) {
  // The table ends with a null pointer. Walking up to it instead of indexing by the code keeps a
  // code past the end from reading outside the table; such a code counts as unnamed.
  for (uint16_t i = 0; names[i]; ++i)
    if (i == code) return names[i][0] != 0;
  return false;
}

constexpr uint16_t kUnspecifiedCode = 2;

// Codes a stream may say: reserved ones, and codes no 4:2:0 stream may carry
// (the identity matrix, GBR, is for 4:4:4), say "unspecified" instead. The
// three colour codes count only where the description is present.
void CorrectSignal(mfxExtVideoSignalInfo& s, bool& changed) {
  // The video format has its own code for "unspecified", 5, where the colour codes use 2.
  if (!Named(x264_vidformat_names, s.VideoFormat)) Correct<mfxU16>(s.VideoFormat, 5, changed);
  if (s.VideoFullRange > 1) Correct<mfxU16>(s.VideoFullRange, 1, changed);
  if (s.ColourDescriptionPresent > 1) Correct<mfxU16>(s.ColourDescriptionPresent, 1, changed);
  if (!s.ColourDescriptionPresent) return;
  if (!Named(x264_colorprim_names, s.ColourPrimaries))
    Correct<mfxU16>(s.ColourPrimaries, kUnspecifiedCode, changed);
  if (!Named(x264_transfer_names, s.TransferCharacteristics))
    Correct<mfxU16>(s.TransferCharacteristics, kUnspecifiedCode, changed);
  // Code 0 has a name in libx264's table, so the name test alone would let it through.
  if (s.MatrixCoefficients == 0 || !Named(x264_colmatrix_names, s.MatrixCoefficients))
    Correct<mfxU16>(s.MatrixCoefficients, kUnspecifiedCode, changed);
}

// The frame bound reported where no buffer bounds a frame: twice the raw
// picture, from which hosts size their bitstreams.
void DescribeFrameBound(const EncodeConfig& c, mfxInfoMFX& m) {
  // A raw 4:2:0 picture takes 1.5 bytes a pixel, so twice that is 3. 1920x1080 gives 6220800
  // bytes, rounded up to 6221 KB of 1000 bytes.
  const uint32_t frameKB = (uint32_t(c.codedWidth) * c.codedHeight * 3 + 999) / 1000;
  // Starts at the host's multiplier and grows while the quotient is too large for 16 bits:
  // 8192x8192 needs 201327 KB, which takes a multiplier of 4.
  uint32_t mult = c.brcMultiplier;
  while (frameKB / mult > 0xFFFF) ++mult;
  m.BRCParamMultiplier = uint16_t(mult);
  // Rounding down would report less than the bound: 201327 KB at a multiplier of 4 gives 50332,
  // which stands for 201328, where 50331 would stand for 201324.
  m.BufferSizeInKB = uint16_t((frameKB + mult - 1) / mult);
}

}  // namespace

// Except for a wrong codec, which returns at once with nothing touched, the checks run to the end
// even after one has failed. A request found unusable may therefore still come back with corrected
// fields.
Verdict CorrectVideoParam(mfxVideoParam& par) {
  mfxInfoMFX& m = par.mfx;
  mfxFrameInfo& fi = m.FrameInfo;
  if (m.CodecId != MFX_CODEC_AVC) return Verdict::kUnsupportedCodec;

  bool unusable = false;
  bool changed = false;
  const bool field = IsField(fi.PicStruct);
  if (fi.FourCC != MFX_FOURCC_NV12) unusable = true;
  if (fi.ChromaFormat != 0 && fi.ChromaFormat != MFX_CHROMAFORMAT_YUV420) unusable = true;
  if (fi.PicStruct != MFX_PICSTRUCT_UNKNOWN && fi.PicStruct != MFX_PICSTRUCT_PROGRESSIVE && !field)
    unusable = true;
  // Each field is coded in macroblock rows of 16 lines, so a field frame's height goes in steps of
  // 32: 1088 passes as 34 * 32, while 1072 passes for progressive pictures alone.
  if (fi.Width == 0 || fi.Height == 0 || fi.Width % 16 || fi.Height % (field ? 32 : 16) ||
      fi.Width > kMaxSide || fi.Height > kMaxSide)
    unusable = true;
  // A crop size of 0 stands for the whole side, the same reading CompleteConfig gives it.
  const uint32_t cropW = fi.CropW ? fi.CropW : fi.Width;
  const uint32_t cropH = fi.CropH ? fi.CropH : fi.Height;
  // 4:2:0 needs even picture sizes and offsets; field pictures code half the
  // lines, so their heights go in fours.
  if (uint32_t(fi.CropX) + cropW > fi.Width || uint32_t(fi.CropY) + cropH > fi.Height || cropW % 2 ||
      cropH % (field ? 4 : 2) || fi.CropX % 2 || fi.CropY % (field ? 4 : 2))
    unusable = true;
  if (fi.FrameRateExtN == 0 || fi.FrameRateExtD == 0) unusable = true;
  // A ratio with one side missing says nothing, so both sides are cleared. The side that was not 0
  // is what marks the request as changed.
  if ((fi.AspectRatioW == 0) != (fi.AspectRatioH == 0)) {
    Correct<mfxU16>(fi.AspectRatioW, 0, changed);
    Correct<mfxU16>(fi.AspectRatioH, 0, changed);
  }

  if (m.TargetUsage > 7) Correct<mfxU16>(m.TargetUsage, 7, changed);
  if (m.GopRefDist > kMaxBFrames + 1) Correct<mfxU16>(m.GopRefDist, kMaxBFrames + 1, changed);
  if (m.NumRefFrame > kMaxRefs) Correct<mfxU16>(m.NumRefFrame, kMaxRefs, changed);
  if (m.GopOptFlag & ~(MFX_GOP_CLOSED | MFX_GOP_STRICT))
    Correct<mfxU16>(m.GopOptFlag, m.GopOptFlag & (MFX_GOP_CLOSED | MFX_GOP_STRICT), changed);
  // Slices are limited to one per macroblock row of the cropped picture: 1080 lines make 68 rows.
  // The test for 0 rows matters for a request without a height, which is unusable but still passes
  // through here.
  const uint16_t mbRows = uint16_t((cropH + 15) / 16);
  if (m.NumSlice > mbRows && mbRows > 0) Correct<mfxU16>(m.NumSlice, mbRows, changed);

  mfxExtCodingOption3* option3 = FindExt<mfxExtCodingOption3>(par, MFX_EXTBUFF_CODING_OPTION3);
  // A scenario this runtime does not know asks for nothing in particular.
  if (option3 && option3->ScenarioInfo > MFX_SCENARIO_REMOTE_GAMING)
    Correct<mfxU16>(option3->ScenarioInfo, MFX_SCENARIO_UNKNOWN, changed);
  // The API's structure shares storage between these fields: QPP, TargetKbps and ICQQuality are
  // one 16-bit value, as are QPI and InitialDelayInKB, and QPB and MaxKbps. The method therefore
  // decides which limits apply, and checking a field under the wrong method would damage another
  // setting.
  switch (m.RateControlMethod) {
    case MFX_RATECONTROL_CBR:
    case MFX_RATECONTROL_VBR:
    case MFX_RATECONTROL_QVBR:
      if (m.TargetKbps == 0) unusable = true;
      // Both rates carry the same multiplier, so they compare unscaled. A peak of 0 is left alone;
      // CompleteConfig takes the target for it.
      if (m.RateControlMethod != MFX_RATECONTROL_CBR && m.MaxKbps != 0 && m.MaxKbps < m.TargetKbps)
        Correct<mfxU16>(m.MaxKbps, m.TargetKbps, changed);
      // With no buffer size given there is nothing to compare with yet; CompleteConfig checks the
      // delay again once it has settled the buffer.
      if (m.BufferSizeInKB != 0 && m.InitialDelayInKB > m.BufferSizeInKB)
        Correct<mfxU16>(m.InitialDelayInKB, m.BufferSizeInKB, changed);
      // 0 leaves the quality to the runtime; beyond 51 there is no quantiser.
      if (m.RateControlMethod == MFX_RATECONTROL_QVBR && option3 && option3->QVBRQuality > 51)
        Correct<mfxU16>(option3->QVBRQuality, 51, changed);
      break;
    case MFX_RATECONTROL_ICQ:
      if (m.ICQQuality > 51) Correct<mfxU16>(m.ICQQuality, 51, changed);
      break;
    case MFX_RATECONTROL_CQP:
      for (mfxU16* qp : {&m.QPI, &m.QPP, &m.QPB}) {
        // QP 0 would be lossless, which none of the profiles offered can code.
        if (*qp == 0) Correct<mfxU16>(*qp, 1, changed);
        if (*qp > 51) Correct<mfxU16>(*qp, 51, changed);
      }
      break;
    default:
      unusable = true;
  }

  // The whole value is compared, constraint flags included, so High with such flags lands in the
  // default case and becomes plain High. 0 stays, for CompleteConfig to choose.
  switch (m.CodecProfile) {
    case 0:
    case MFX_PROFILE_AVC_MAIN:
    case MFX_PROFILE_AVC_HIGH:
      break;
    case MFX_PROFILE_AVC_BASELINE:
    case MFX_PROFILE_AVC_CONSTRAINED_BASELINE:
      // Baseline has neither B slices nor interlaced coding.
      if (field)
        Correct<mfxU16>(m.CodecProfile, MFX_PROFILE_AVC_MAIN, changed);
      else if (m.GopRefDist > 1)
        Correct<mfxU16>(m.GopRefDist, 1, changed);
      break;
    case MFX_PROFILE_AVC_EXTENDED:
      Correct<mfxU16>(m.CodecProfile, MFX_PROFILE_AVC_MAIN, changed);
      break;
    default:
      Correct<mfxU16>(m.CodecProfile, MFX_PROFILE_AVC_HIGH, changed);
  }
  // 0 asks for the lowest level that fits. This comes before the check against the stream below,
  // which skips a level of 0.
  if (m.CodecLevel != 0 && !IsKnownLevel(m.CodecLevel)) Correct<mfxU16>(m.CodecLevel, 0, changed);

  // Exactly one of the two patterns has to be set; both together, or neither, make the request
  // unusable.
  if (par.IOPattern != MFX_IOPATTERN_IN_SYSTEM_MEMORY && par.IOPattern != MFX_IOPATTERN_IN_VIDEO_MEMORY)
    unusable = true;
  if (par.NumExtParam && !par.ExtParam) unusable = true;
  if (mfxExtVideoSignalInfo* signal = FindExt<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO))
    CorrectSignal(*signal, changed);

  // Runs last, so that the level is judged with the corrected values, and not for unusable
  // requests, whose frame rate or rate control may make no sense. CompleteConfig keeps the level
  // asked for if it holds the stream, so a difference means it did not.
  if (!unusable && m.CodecLevel != 0) {
    // A level too small for the stream is raised to the lowest that holds it.
    EncodeConfig cfg = CompleteConfig(par);
    if (cfg.level != m.CodecLevel) Correct<mfxU16>(m.CodecLevel, cfg.level, changed);
  }
  if (unusable) return Verdict::kUnusable;
  return changed ? Verdict::kCorrected : Verdict::kUsable;
}

// Expects parameters that CorrectVideoParam did not find unusable, and does not check them again.
// The order matters: profile and GOP feed the demand, the demand picks the level, the level caps a
// default buffer, and the final buffer bounds the initial delay.
EncodeConfig CompleteConfig(const mfxVideoParam& par) {
  const mfxInfoMFX& m = par.mfx;
  EncodeConfig c;
  c.frameInfo = m.FrameInfo;
  if (!c.frameInfo.CropW) c.frameInfo.CropW = c.frameInfo.Width;
  if (!c.frameInfo.CropH) c.frameInfo.CropH = c.frameInfo.Height;
  if (!c.frameInfo.ChromaFormat) c.frameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  if (c.frameInfo.PicStruct == MFX_PICSTRUCT_UNKNOWN) c.frameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  // The coded size is the crop, not the aligned surface: 1080 lines from a surface of 1088.
  c.codedWidth = c.frameInfo.CropW;
  c.codedHeight = c.frameInfo.CropH;
  c.interlaced = IsField(c.frameInfo.PicStruct);
  c.topFieldFirst = c.frameInfo.PicStruct != MFX_PICSTRUCT_FIELD_BFF;

  c.targetUsage = m.TargetUsage ? m.TargetUsage : 4;
  const PresetChoices preset = PresetDefaults(c.targetUsage);
  // Kept without constraint flags, so the Baseline and High tests below need one value each;
  // DescribeConfig reports Baseline as Constrained Baseline.
  c.profile = BaseProfile(m.CodecProfile) ? BaseProfile(m.CodecProfile) : uint16_t(MFX_PROFILE_AVC_HIGH);
  c.gopPicSize = m.GopPicSize ? m.GopPicSize : 250;
  c.gopRefDist = m.GopRefDist ? m.GopRefDist : uint16_t(preset.bFrames + 1);
  // Still needed after the correction, which lets a GopRefDist of 0 pass: the preset's default
  // could bring B frames into Baseline.
  if (c.profile == MFX_PROFILE_AVC_BASELINE) c.gopRefDist = 1;
  // Keeps the reference distance within the GOP. A GOP of 1 is left out of this, and its distance
  // stays as it was.
  if (c.gopPicSize > 1 && c.gopRefDist > c.gopPicSize) c.gopRefDist = c.gopPicSize;
  c.gopOptFlag = m.GopOptFlag;
  c.idrInterval = m.IdrInterval;
  c.numRefFrame = m.NumRefFrame ? m.NumRefFrame : preset.refs;
  c.numSlice = m.NumSlice;
  c.numThread = m.NumThread;
  c.asyncDepth = par.AsyncDepth;
  c.rateControl = m.RateControlMethod;
  c.ioPattern = par.IOPattern;
  c.brcMultiplier = m.BRCParamMultiplier ? m.BRCParamMultiplier : 1;
  if (const mfxExtCodingOption3* option3 = FindExt<mfxExtCodingOption3>(par, MFX_EXTBUFF_CODING_OPTION3))
    c.scenario = option3->ScenarioInfo;

  const bool high = c.profile == MFX_PROFILE_AVC_HIGH;
  StreamDemand demand;
  demand.widthMbs = (c.codedWidth + 15) / 16;
  // Interlaced rows come in pairs of 32 lines: 720 lines make 23 pairs, so 46 rows, where
  // progressive coding needs 45.
  demand.heightMbs =
      (c.codedHeight + (c.interlaced ? 31 : 15)) / (c.interlaced ? 32 : 16) * (c.interlaced ? 2 : 1);
  demand.frameRate = double(c.frameInfo.FrameRateExtN) / double(c.frameInfo.FrameRateExtD);
  demand.high = high;
  // Reordering with more than one B frame keeps a pyramid reference too.
  demand.dpbFrames = std::max<uint32_t>(c.numRefFrame, c.gopRefDist > 2 ? 2 : 1);

  const bool buffered = HasRateBuffer(c.rateControl);
  if (c.rateControl == MFX_RATECONTROL_CQP) {
    c.qpI = m.QPI;
    c.qpP = m.QPP;
    c.qpB = m.QPB;
  } else if (c.rateControl == MFX_RATECONTROL_ICQ) {
    c.quality = m.ICQQuality ? m.ICQQuality : kDefaultQuality;
  } else {
    if (c.rateControl == MFX_RATECONTROL_QVBR) {
      const mfxExtCodingOption3* option3 = FindExt<mfxExtCodingOption3>(par, MFX_EXTBUFF_CODING_OPTION3);
      c.quality = option3 && option3->QVBRQuality ? option3->QVBRQuality : kDefaultQuality;
    }
    c.targetKbps = Scaled(m.TargetKbps, m.BRCParamMultiplier);
    // CBR ignores MaxKbps, since its peak is the target. For the others, a peak missing or below
    // the target is raised to it on the next line.
    c.maxKbps = c.rateControl == MFX_RATECONTROL_CBR ? c.targetKbps : Scaled(m.MaxKbps, m.BRCParamMultiplier);
    if (c.maxKbps < c.targetKbps) c.maxKbps = c.targetKbps;
    demand.maxKbps = c.maxKbps;
    c.bufferKbit = Scaled(m.BufferSizeInKB, m.BRCParamMultiplier) * 8;
    c.initialDelayKbit = Scaled(m.InitialDelayInKB, m.BRCParamMultiplier) * 8;
  }
  // Still 0 when the host named no buffer, or when the rate control has none: the level is then
  // chosen without a buffer to hold.
  demand.bufferKbit = c.bufferKbit;
  uint16_t lowest = LowestLevelFor(demand);
  // A stream too large for every level is not refused here; it gets 6.2, the highest.
  if (!lowest) lowest = MFX_LEVEL_AVC_62;
  // A level higher than needed is kept as asked.
  c.level = (m.CodecLevel && LevelHolds(m.CodecLevel, demand)) ? m.CodecLevel : lowest;
  if (buffered && c.bufferKbit == 0) {
    // One second of the peak rate for VBR, half a second for CBR: what a
    // constant stream borrows from its buffer is what its average over a few
    // seconds strays from the target. Within what the level allows.
    const uint32_t wanted = c.rateControl == MFX_RATECONTROL_CBR ? c.maxKbps / 2 : c.maxKbps;
    // CBR at 5000 kbit/s asks for 2500 kbit. The floor of 1 matters for CBR at 1 kbit/s, whose
    // half rounds to 0, the value for no buffer chosen.
    c.bufferKbit = std::min(std::max(wanted, 1u), LevelMaxBufferKbit(c.level, high));
  }
  if (buffered && demand.frameRate > 0) {
    // libx264 never keeps a buffer smaller than one frame at the peak rate
    // (it raises it itself); the buffer in force, which bounds every coded
    // frame with its CBR filler, is the one reported.
    const double oneFrame = ceil(double(c.maxKbps) / demand.frameRate);
    // At 6000 kbit/s and 0.5 frames a second one frame takes 12000 kbit, so a VBR buffer of 6000
    // is doubled. The limit is there because converting a double too large for 32 bits is
    // undefined.
    if (oneFrame > c.bufferKbit) c.bufferKbit = oneFrame >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(oneFrame);
  }
  // Done after the buffer's last change, so that the delay is held against the buffer in force. A
  // missing or oversized delay becomes nine tenths of it: 2250 kbit for 2500.
  if (buffered && (c.initialDelayKbit == 0 || c.initialDelayKbit > c.bufferKbit))
    c.initialDelayKbit = c.bufferKbit * 9 / 10;

  if (const mfxExtVideoSignalInfo* s = FindExt<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
    c.signal.present = true;
    c.signal.videoFormat = s->VideoFormat;
    c.signal.fullRange = s->VideoFullRange != 0;
    c.signal.colourDescription = s->ColourDescriptionPresent != 0;
    // Codes without a description stay at their defaults, so leftovers in the host's buffer do not
    // make two configurations differ in RatesAloneDiffer.
    if (c.signal.colourDescription) {
      c.signal.primaries = s->ColourPrimaries;
      c.signal.transfer = s->TransferCharacteristics;
      c.signal.matrix = s->MatrixCoefficients;
    }
  }
  return c;
}

// True when target or peak rate differs and the other settings compared are the same. Equal
// configurations answer false. The level is among those settings, so a rate change that moves the
// derived level answers false too. Buffer size and initial delay may differ, since their defaults
// follow the rate.
bool RatesAloneDiffer(const EncodeConfig& current, const EncodeConfig& next) {
  // A field added to the records must be compared here too.
  static_assert(sizeof(EncodeConfig) == 144 && sizeof(SignalDescription) == 12,
                "every field of EncodeConfig is compared below");
  const EncodeConfig& a = current;
  const EncodeConfig& b = next;
  const SignalDescription &sa = a.signal, &sb = b.signal;
  const bool sameSignal = sa.present == sb.present && sa.videoFormat == sb.videoFormat &&
                          sa.fullRange == sb.fullRange && sa.colourDescription == sb.colourDescription &&
                          sa.primaries == sb.primaries && sa.transfer == sb.transfer &&
                          sa.matrix == sb.matrix;
  if (a.rateControl != b.rateControl ||
      (a.rateControl != MFX_RATECONTROL_CBR && a.rateControl != MFX_RATECONTROL_VBR))
    return false;
  if (a.targetKbps == b.targetKbps && a.maxKbps == b.maxKbps) return false;
  // The frame description is compared byte by byte, so a difference in its reserved fields, copied
  // from the host's structure, counts as well.
  return memcmp(&a.frameInfo, &b.frameInfo, sizeof(a.frameInfo)) == 0 && a.codedWidth == b.codedWidth &&
         a.codedHeight == b.codedHeight && a.interlaced == b.interlaced &&
         a.topFieldFirst == b.topFieldFirst && a.targetUsage == b.targetUsage &&
         a.gopPicSize == b.gopPicSize && a.gopRefDist == b.gopRefDist && a.gopOptFlag == b.gopOptFlag &&
         a.idrInterval == b.idrInterval && a.numRefFrame == b.numRefFrame && a.numSlice == b.numSlice &&
         a.numThread == b.numThread && a.asyncDepth == b.asyncDepth && a.qpI == b.qpI && a.qpP == b.qpP &&
         a.qpB == b.qpB && a.quality == b.quality && a.profile == b.profile && a.level == b.level &&
         a.ioPattern == b.ioPattern && a.brcMultiplier == b.brcMultiplier && sameSignal &&
         a.scenario == b.scenario;
}

// Extension buffers stay the caller's: those attached are filled in place, and missing ones are
// not added. AvcEncoder also calls this with an empty structure, to size its bitstreams from the
// buffer reported.
void DescribeConfig(const EncodeConfig& c, mfxVideoParam& par) {
  mfxExtBuffer** ext = par.ExtParam;
  const mfxU16 numExt = par.NumExtParam;
  // Clears what the caller had there, so that fields not written below read 0. It has to come
  // before the rate fields, which share storage between methods.
  memset(&par.mfx, 0, sizeof(par.mfx));
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.FrameInfo = c.frameInfo;
  par.mfx.TargetUsage = c.targetUsage;
  par.mfx.GopPicSize = c.gopPicSize;
  par.mfx.GopRefDist = c.gopRefDist;
  par.mfx.GopOptFlag = c.gopOptFlag;
  par.mfx.IdrInterval = c.idrInterval;
  par.mfx.NumRefFrame = c.numRefFrame;
  par.mfx.NumSlice = c.numSlice ? c.numSlice : 1;
  par.mfx.NumThread = c.numThread;
  par.mfx.CodecProfile =
      c.profile == MFX_PROFILE_AVC_BASELINE ? uint16_t(MFX_PROFILE_AVC_CONSTRAINED_BASELINE) : c.profile;
  par.mfx.CodecLevel = c.level;
  par.mfx.RateControlMethod = c.rateControl;
  if (c.rateControl == MFX_RATECONTROL_CQP) {
    par.mfx.QPI = c.qpI;
    par.mfx.QPP = c.qpP;
    par.mfx.QPB = c.qpB;
    DescribeFrameBound(c, par.mfx);
  } else if (c.rateControl == MFX_RATECONTROL_ICQ) {
    par.mfx.ICQQuality = c.quality;
    DescribeFrameBound(c, par.mfx);
  } else {
    // Rates in kbit/s and buffers in KB, all scaled by one multiplier that
    // keeps the largest within 16 bits.
    const uint32_t bufferKB = (c.bufferKbit + 7) / 8;
    const uint32_t delayKB = (c.initialDelayKbit + 7) / 8;
    const uint32_t largest = std::max({c.targetKbps, c.maxKbps, bufferKB, delayKB});
    // One multiplier serves all four values, so the largest decides: 100000 kbit/s does not fit 16
    // bits and raises a multiplier of 1 to 2, reported as 50000.
    uint32_t mult = c.brcMultiplier;
    while (largest / mult > 0xFFFF) ++mult;
    par.mfx.BRCParamMultiplier = uint16_t(mult);
    par.mfx.TargetKbps = uint16_t(c.targetKbps / mult);
    par.mfx.MaxKbps = uint16_t(c.maxKbps / mult);
    // The buffer rounds up and the delay down. At a multiplier of 2, 100001 KB is reported as
    // 50001, which stands for 100002; rounding down would tell hosts to allocate less than the
    // buffer.
    par.mfx.BufferSizeInKB = uint16_t((bufferKB + mult - 1) / mult);
    par.mfx.InitialDelayInKB = uint16_t(delayKB / mult);
  }
  par.AsyncDepth = c.asyncDepth;
  par.IOPattern = c.ioPattern;
  par.ExtParam = ext;
  par.NumExtParam = numExt;
  if (mfxExtVideoSignalInfo* s = FindExt<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
    s->VideoFormat = c.signal.videoFormat;
    s->VideoFullRange = c.signal.fullRange;
    s->ColourDescriptionPresent = c.signal.colourDescription;
    s->ColourPrimaries = c.signal.primaries;
    s->TransferCharacteristics = c.signal.transfer;
    s->MatrixCoefficients = c.signal.matrix;
  }
  if (mfxExtCodingOption3* option3 = FindExt<mfxExtCodingOption3>(par, MFX_EXTBUFF_CODING_OPTION3)) {
    // The quality field also holds the ICQ value, which must not show up as a QVBR quality.
    option3->QVBRQuality = c.rateControl == MFX_RATECONTROL_QVBR ? c.quality : 0;
    option3->ScenarioInfo = c.scenario;
  }
}

// The result is a mask, not a configuration: 1 marks a field the host may set and 0 one it may
// not. The codec is the exception and keeps its real identifier.
void FillConfigurableMask(mfxVideoParam& par) {
  mfxExtBuffer** ext = par.ExtParam;
  const mfxU16 numExt = par.NumExtParam;
  memset(&par.mfx, 0, sizeof(par.mfx));
  mfxInfoMFX& m = par.mfx;
  m.CodecId = MFX_CODEC_AVC;
  m.TargetUsage = m.GopPicSize = m.GopRefDist = m.GopOptFlag = m.IdrInterval = 1;
  m.NumRefFrame = m.NumSlice = m.NumThread = 1;
  m.CodecProfile = m.CodecLevel = m.RateControlMethod = 1;
  // These marks cover the QP and ICQ fields too, which share storage with the delay and the two
  // rates.
  m.InitialDelayInKB = m.BufferSizeInKB = m.TargetKbps = m.MaxKbps = m.BRCParamMultiplier = 1;
  mfxFrameInfo& fi = m.FrameInfo;
  fi.FourCC = fi.ChromaFormat = fi.PicStruct = 1;
  fi.Width = fi.Height = fi.CropX = fi.CropY = fi.CropW = fi.CropH = 1;
  fi.FrameRateExtN = fi.FrameRateExtD = fi.AspectRatioW = fi.AspectRatioH = 1;
  par.AsyncDepth = 1;
  par.IOPattern = 1;
  par.ExtParam = ext;
  par.NumExtParam = numExt;
  if (mfxExtVideoSignalInfo* s = FindExt<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
    s->VideoFormat = s->VideoFullRange = s->ColourDescriptionPresent = 1;
    s->ColourPrimaries = s->TransferCharacteristics = s->MatrixCoefficients = 1;
  }
  if (mfxExtCodingOption3* option3 = FindExt<mfxExtCodingOption3>(par, MFX_EXTBUFF_CODING_OPTION3))
    option3->QVBRQuality = option3->ScenarioInfo = 1;
}

}  // namespace kestrel_rt

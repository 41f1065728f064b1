/*
 * Runs one libx264 encoder for one configuration. Open starts it and reads back what libx264
 * settled on; pictures then go in through Encode, and Drain fetches those still held at the end.
 * Both go through Call, which describes the coded frame in a CodedView pointing into libx264's own
 * buffer, so the view must be used before the next call.
 */
#include "runtime/x264_sequence.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "runtime/x264_setup.h"

namespace kestrel_rt {
namespace {

uint16_t FrameTypeOf(int x264Type) {
  switch (x264Type) {
    case X264_TYPE_IDR:
      return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    case X264_TYPE_I:
      return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
    case X264_TYPE_P:
      return MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
    case X264_TYPE_BREF:
      return MFX_FRAMETYPE_B | MFX_FRAMETYPE_REF;
    default:
      return MFX_FRAMETYPE_B;
  }
}

// profile_idc and level_idc of the first sequence parameter set.
bool ReadProfileLevel(x264_nal_t* nals, int count, uint16_t* profile, uint16_t* level) {
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS || nals[i].i_payload < 8) continue;
    const uint8_t* p = nals[i].p_payload;
    // The start code is 00 00 01 or 00 00 00 01, and p[start] is the NAL header, so the profile
    // follows at start + 1. With the long form the level is p[7], hence the minimum of 8 bytes.
    const int start = p[2] == 1 ? 3 : 4;
    const uint8_t profileIdc = p[start + 1];
    const uint8_t constraints = p[start + 2];
    const uint8_t levelIdc = p[start + 3];
    *profile = profileIdc;
    if (profileIdc == MFX_PROFILE_AVC_BASELINE && (constraints & 0x40))
      *profile = MFX_PROFILE_AVC_CONSTRAINED_BASELINE;
    // Level 1b shares level_idc 11 with level 1.1 and is told apart by constraint_set3_flag
    // (0x10), which does not have that meaning in High profile.
    const bool level1b = levelIdc == 11 && (constraints & 0x10) && profileIdc != MFX_PROFILE_AVC_HIGH;
    *level = level1b ? uint16_t(MFX_LEVEL_AVC_1b) : levelIdc;
    return true;
  }
  return false;
}

}  // namespace

// Carries just three rates to Encode, which fills in the rest. Null when memory runs out, and
// Encode dereferences it unchecked, so test it first.
OwnedParam NewRates(const EncodeConfig& config) {
  OwnedParam param(static_cast<x264_param_t*>(malloc(sizeof(x264_param_t))));
  if (!param) return param;
  memset(param.get(), 0, sizeof(x264_param_t));
  param->rc.i_bitrate = int(config.targetKbps);
  param->rc.i_vbv_max_bitrate = int(config.maxKbps);
  param->rc.i_vbv_buffer_size = int(config.bufferKbit);
  return param;
}

// Outside CBR the target must stay put: VBR going from 4000/6000 to 4000/8000 is taken, to
// 5000/8000 is not.
bool X264Sequence::TakesInPlace(const EncodeConfig& from, const EncodeConfig& to) {
  if (!RatesAloneDiffer(from, to)) return false;
  return to.rateControl == MFX_RATECONTROL_CBR || to.targetKbps == from.targetKbps;
}

std::unique_ptr<X264Sequence> X264Sequence::Open(const EncodeConfig& config, mfxStatus* status) {
  *status = MFX_ERR_INVALID_VIDEO_PARAM;
  x264_param_t param;
  if (!SetUpX264(config, &param)) return nullptr;
  std::unique_ptr<X264Sequence> s(new (std::nothrow) X264Sequence(config));
  if (!s) {
    *status = MFX_ERR_MEMORY_ALLOC;
    return nullptr;
  }
  s->encoder = x264_encoder_open(&param);
  if (!s->encoder) return nullptr;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(s->encoder, &nals, &count) < 0 ||
      !ReadProfileLevel(nals, count, &s->profile, &s->level)) {
    *status = MFX_ERR_UNKNOWN;
    return nullptr;
  }
  // Replaces the requested values with those in force, which the filler, slice count and delay
  // below depend on.
  x264_encoder_parameters(s->encoder, &param);
  if (PadsWithFiller(config)) s->filler = CbrFiller(param);
  s->slices =
      uint16_t(std::max(1, std::max(param.i_slice_count, param.b_sliced_threads ? param.i_threads : 1)));
  s->delay = DelayOf(param);
  // Length of a frame on the 90 kHz clock: 30000/1001 gives 3003 ticks.
  s->ticksPerFrame = 90000.0 * config.frameInfo.FrameRateExtD / config.frameInfo.FrameRateExtN;
  *status = MFX_ERR_NONE;
  return s;
}

X264Sequence::~X264Sequence() {
  if (encoder) x264_encoder_close(encoder);
}

bool X264Sequence::Encode(x264_picture_t* in, CodedView* out) {
  return Call(in, out);
}

bool X264Sequence::Encode(x264_picture_t* in, CodedView* out, OwnedParam rates) {
  // libx264 reconfigures from a whole parameter set: the one in force, with
  // the new rates in it (in CBR it keeps the peak at the rate itself). It
  // copies what it takes; TakesInPlace has said it takes these.
  const int bitrate = rates->rc.i_bitrate;
  const int peak = rates->rc.i_vbv_max_bitrate;
  const int buffer = rates->rc.i_vbv_buffer_size;
  // Overwrites the whole record, so the new rates had to be saved first.
  x264_encoder_parameters(encoder, rates.get());
  rates->rc.i_bitrate = bitrate;
  rates->rc.i_vbv_max_bitrate = peak;
  rates->rc.i_vbv_buffer_size = buffer;
  // On failure the picture has not been submitted.
  if (x264_encoder_reconfig(encoder, rates.get()) < 0) return false;
  filler.Retune(*rates);
  return Call(in, out);
}

bool X264Sequence::Drain(CodedView* out, bool* failed) {
  *failed = false;
  // A flushing call can succeed without output, so keep going until a frame appears or none are
  // held. False with *failed unset means drained.
  while (x264_encoder_delayed_frames(encoder) > 0) {
    if (!Call(nullptr, out)) {
      *failed = true;
      return false;
    }
    if (out->size) return true;
  }
  return false;
}

bool X264Sequence::Call(x264_picture_t* in, CodedView* out) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(encoder, &nals, &count, in, &outPicture);
  out->size = 0;
  out->filler = 0;
  if (size < 0) return false;
  // Success without output: libx264 is holding pictures, and data and facts keep their old
  // contents.
  if (size == 0) return true;
  // The payloads of one frame lie back to back in libx264's buffer.
  out->data = nals[0].p_payload;
  out->size = size_t(size);
  out->filler = filler.After(out->size);
  CodedFacts& facts = out->facts;
  facts.timeStamp = uint64_t(reinterpret_cast<uintptr_t>(outPicture.opaque));
  if (facts.timeStamp == uint64_t(MFX_TIMESTAMP_UNKNOWN)) {
    facts.decodeTimeStamp = int64_t(MFX_TIMESTAMP_UNKNOWN);
  } else {
    // A gap of 2 at 3003 ticks puts decoding 6006 ticks before the time stamp.
    const double behind = double(outPicture.i_pts - outPicture.i_dts) * ticksPerFrame;
    // Unsigned, so a stamp near the ends of the range wraps instead of overflowing.
    facts.decodeTimeStamp = int64_t(facts.timeStamp - uint64_t(int64_t(behind + 0.5)));
  }
  facts.frameType = FrameTypeOf(outPicture.i_type);
  facts.picStruct = cfg.frameInfo.PicStruct;
  return true;
}

}  // namespace kestrel_rt

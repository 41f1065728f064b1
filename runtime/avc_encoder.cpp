#include "runtime/avc_encoder.h"

#include <string.h>

#include <algorithm>

#include "runtime/input_picture.h"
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
    const int start = p[2] == 1 ? 3 : 4;
    const uint8_t profileIdc = p[start + 1];
    const uint8_t constraints = p[start + 2];
    const uint8_t levelIdc = p[start + 3];
    *profile = profileIdc;
    if (profileIdc == MFX_PROFILE_AVC_BASELINE && (constraints & 0x40))
      *profile = MFX_PROFILE_AVC_CONSTRAINED_BASELINE;
    const bool level1b = levelIdc == 11 && (constraints & 0x10) && profileIdc != MFX_PROFILE_AVC_HIGH;
    *level = level1b ? uint16_t(MFX_LEVEL_AVC_1b) : levelIdc;
    return true;
  }
  return false;
}

}  // namespace

AvcEncoder::~AvcEncoder() {
  if (x264_) x264_encoder_close(x264_);
}

mfxStatus AvcEncoder::Open() {
  if (x264_) {
    x264_encoder_close(x264_);
    x264_ = nullptr;
  }
  x264_param_t param;
  if (!SetUpX264(cfg_, &param)) return MFX_ERR_INVALID_VIDEO_PARAM;
  x264_ = x264_encoder_open(&param);
  if (!x264_) return MFX_ERR_INVALID_VIDEO_PARAM;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(x264_, &nals, &count) < 0 ||
      !ReadProfileLevel(nals, count, &codedProfile_, &codedLevel_)) {
    x264_encoder_close(x264_);
    x264_ = nullptr;
    return MFX_ERR_UNKNOWN;
  }
  x264_encoder_parameters(x264_, &param);
  codedSlices_ =
      uint16_t(std::max(1, std::max(param.i_slice_count, param.b_sliced_threads ? param.i_threads : 1)));
  x264_picture_init(&in_);
  ticksPerFrame_ = 90000.0 * cfg_.frameInfo.FrameRateExtD / cfg_.frameInfo.FrameRateExtN;
  framesInSequence_ = 0;
  sequenceEnded_ = false;
  flushing_ = false;
  return MFX_ERR_NONE;
}

bool AvcEncoder::IsRetry(const mfxFrameSurface1* surface) const {
  return surface && surface == refusedSurface_ && surface->Data.TimeStamp == refusedTimeStamp_;
}

mfxStatus AvcEncoder::Encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                             const mfxFrameAllocator* allocator) {
  if (bs->DataOffset + uint64_t(bs->DataLength) > bs->MaxLength || (!bs->Data && bs->MaxLength)) {
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  const bool retry = IsRetry(surface);
  refusedSurface_ = nullptr;
  if (!retry) {
    const mfxStatus st = surface ? Submit(ctrl, surface, allocator) : Flush();
    if (st != MFX_ERR_NONE) return st;
  }
  if (pending_.Empty()) {
    if (!surface && framesInSequence_ > 0) sequenceEnded_ = true;
    return MFX_ERR_MORE_DATA;
  }
  const mfxStatus st = Deliver(bs);
  if (st == MFX_ERR_NOT_ENOUGH_BUFFER && surface) {
    refusedSurface_ = surface;
    refusedTimeStamp_ = surface->Data.TimeStamp;
  }
  return st;
}

mfxStatus AvcEncoder::Submit(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                             const mfxFrameAllocator* allocator) {
  if (flushing_ && !sequenceEnded_) {
    // A drain was begun but not finished: libx264 takes no pictures after a
    // flush, so what it still holds is queued and a new sequence begins.
    while (x264_encoder_delayed_frames(x264_) > 0) {
      const mfxStatus st = Feed(nullptr);
      if (st != MFX_ERR_NONE) return st;
    }
    sequenceEnded_ = true;
  }
  if (sequenceEnded_) {
    const mfxStatus st = Open();
    if (st != MFX_ERR_NONE) return st;
  }
  InputPicture picture(cfg_, surface, allocator);
  const mfxStatus mapped = picture.Map(&in_.img);
  if (mapped != MFX_ERR_NONE) return mapped;

  // The host's time stamp rides through libx264 untouched; presentation
  // order for libx264 is the submission count.
  in_.opaque = reinterpret_cast<void*>(uintptr_t(surface->Data.TimeStamp));
  in_.i_pts = framesInSequence_;
  in_.i_type = X264_TYPE_AUTO;
  const uint16_t forced = ctrl ? ctrl->FrameType : 0;
  if (forced & MFX_FRAMETYPE_IDR) {
    in_.i_type = X264_TYPE_IDR;
  } else if (forced & MFX_FRAMETYPE_I) {
    in_.i_type = X264_TYPE_I;
  } else if (cfg_.idrInterval && framesInSequence_ % IdrDistance(cfg_) == 0) {
    in_.i_type = X264_TYPE_IDR;
  } else if (cfg_.idrInterval && framesInSequence_ % cfg_.gopPicSize == 0) {
    in_.i_type = X264_TYPE_I;
  }

  ++framesInSequence_;
  return Feed(&in_);
}

mfxStatus AvcEncoder::Flush() {
  while (x264_ && !sequenceEnded_ && pending_.Empty() && x264_encoder_delayed_frames(x264_) > 0) {
    flushing_ = true;
    const mfxStatus st = Feed(nullptr);
    if (st != MFX_ERR_NONE) return st;
  }
  return MFX_ERR_NONE;
}

mfxStatus AvcEncoder::Feed(x264_picture_t* in) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(x264_, &nals, &count, in, &out_);
  if (size < 0) return MFX_ERR_UNKNOWN;
  // The payloads of one frame lie back to back in libx264's buffer, which
  // the next call reuses: keep a copy.
  if (size > 0) Keep(nals[0].p_payload, size, out_);
  return MFX_ERR_NONE;
}

void AvcEncoder::Keep(const uint8_t* data, int size, const x264_picture_t& out) {
  CodedFrame& frame = pending_.PushBack();
  frame.bytes.assign(data, data + size);
  frame.timeStamp = uint64_t(reinterpret_cast<uintptr_t>(out.opaque));
  if (frame.timeStamp == uint64_t(MFX_TIMESTAMP_UNKNOWN)) {
    frame.decodeTimeStamp = int64_t(MFX_TIMESTAMP_UNKNOWN);
  } else {
    const double behind = double(out.i_pts - out.i_dts) * ticksPerFrame_;
    // Unsigned, so a stamp near the ends of the range wraps instead of overflowing.
    frame.decodeTimeStamp = int64_t(frame.timeStamp - uint64_t(int64_t(behind + 0.5)));
  }
  frame.frameType = FrameTypeOf(out.i_type);
}

mfxStatus AvcEncoder::Deliver(mfxBitstream* bs) {
  CodedFrame& frame = pending_.Front();
  const size_t end = size_t(bs->DataOffset) + bs->DataLength;
  if (bs->MaxLength - end < frame.bytes.size()) return MFX_ERR_NOT_ENOUGH_BUFFER;
  memcpy(bs->Data + end, frame.bytes.data(), frame.bytes.size());
  bs->DataLength += mfxU32(frame.bytes.size());
  bs->TimeStamp = frame.timeStamp;
  bs->DecodeTimeStamp = frame.decodeTimeStamp;
  bs->FrameType = frame.frameType;
  bs->PicStruct = cfg_.frameInfo.PicStruct;
  ++framesOut_;
  bitsOut_ += uint64_t(frame.bytes.size()) * 8;
  pending_.PopFront();
  return MFX_ERR_NONE;
}

mfxStatus AvcEncoder::TakeOver(AvcEncoder& old) {
  while (old.x264_ && !old.sequenceEnded_ && x264_encoder_delayed_frames(old.x264_) > 0) {
    const mfxStatus st = old.Feed(nullptr);
    if (st != MFX_ERR_NONE) return st;
  }
  std::swap(pending_, old.pending_);
  framesOut_ = old.framesOut_;
  bitsOut_ = old.bitsOut_;
  return MFX_ERR_NONE;
}

void AvcEncoder::GetStat(mfxEncodeStat* stat) const {
  memset(stat, 0, sizeof(*stat));
  stat->NumFrame = mfxU32(framesOut_);
  stat->NumBit = bitsOut_;
  const int delayed = x264_ && !sequenceEnded_ ? x264_encoder_delayed_frames(x264_) : 0;
  stat->NumCachedFrame = mfxU32(delayed + int(pending_.Size()));
}

}  // namespace kestrel_rt

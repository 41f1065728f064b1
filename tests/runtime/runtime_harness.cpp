/*
 * Opens sessions, describes an AVC stream, draws synthetic pictures and runs them through the
 * encoder. EncodeAndDrain expects a session whose encoder is already initialised with the same
 * parameters, because it takes only the frame layout from them. It renders each picture into one
 * reused surface, submits it with its time stamp, then passes null surfaces until the encoder has
 * nothing left. Each coded frame is synced and copied out before the next call reuses the buffer.
 */
#include "tests/runtime/runtime_harness.h"

#include <string.h>

namespace kestrel_test {

// A failed MFXInit does not throw: the status is kept for the caller, and session_ starts out null
// so that the destructor can skip the close. Version 1.0 is a minimum.
Session::Session(mfxIMPL impl) {
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 0;
  status_ = MFXInit(impl, &version, &session_);
}

Session::~Session() {
  if (session_) MFXClose(session_);
}

mfxVideoParam OrdinaryParams(uint16_t width, uint16_t height) {
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.TargetUsage = 1;
  par.mfx.GopPicSize = 30;
  par.mfx.GopRefDist = 3;
  par.mfx.NumRefFrame = 3;
  par.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  par.mfx.TargetKbps = 288;
  par.mfx.MaxKbps = 400;
  mfxFrameInfo& fi = par.mfx.FrameInfo;
  fi.FourCC = MFX_FOURCC_NV12;
  fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  // Rounds up to whole macroblocks while the crop keeps the real size: a width of 10 gives 16, and
  // 240 stays 240.
  fi.Width = uint16_t((width + 15) & ~15);
  fi.Height = uint16_t((height + 15) & ~15);
  fi.CropW = width;
  fi.CropH = height;
  fi.FrameRateExtN = 30;
  fi.FrameRateExtD = 1;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  par.AsyncDepth = 1;
  return par;
}

PictureSource::PictureSource(uint16_t width, uint16_t height)
    : width_(width), height_(height), pitch_(uint32_t(width) + 64) {
  y_.resize(size_t(pitch_) * height_);
  uv_.resize(size_t(pitch_) * (height_ / 2));
}

void PictureSource::Render(uint32_t index) {
  // One picture is cached. The initial UINT32_MAX matches no ordinary index, so picture 0 is drawn
  // too.
  if (rendered_ == index) return;
  // Smooth gradients drifting a little each frame, with a small bright block
  // that moves: motion for prediction, no scene cuts.
  for (uint32_t r = 0; r < height_; ++r)
    for (uint32_t x = 0; x < width_; ++x) y_[r * pitch_ + x] = uint8_t(16 + ((x * 2 + r + index * 3) % 200));
  // The block wraps before the right edge: at width 320 it runs modulo 288, so picture 72 starts
  // at 0 again. Widths up to 32 use modulo 1, which avoids a zero divisor.
  const uint32_t bx = (index * 4) % (width_ > 32 ? width_ - 32 : 1);
  const uint32_t by = (index * 2) % (height_ > 32 ? height_ - 32 : 1);
  for (uint32_t r = by; r < by + 16 && r < height_; ++r)
    for (uint32_t x = bx; x < bx + 16 && x < width_; ++x) y_[r * pitch_ + x] = 235;
  for (uint32_t r = 0; r < height_ / 2u; ++r)
    for (uint32_t x = 0; x < width_ / 2u; ++x) {
      uv_[r * pitch_ + 2 * x] = uint8_t(128 + ((x + index) % 32) - 16);
      uv_[r * pitch_ + 2 * x + 1] = uint8_t(128 + ((r + index) % 32) - 16);
    }
  rendered_ = index;
}

void PictureSource::Fill(uint32_t index, mfxFrameSurface1* surface) {
  Render(index);
  const uint32_t pitch = surface->Data.Pitch;
  for (uint32_t r = 0; r < height_; ++r) memcpy(surface->Data.Y + r * pitch, &y_[r * pitch_], width_);
  for (uint32_t r = 0; r < height_ / 2u; ++r) memcpy(surface->Data.UV + r * pitch, &uv_[r * pitch_], width_);
}

// The reference is to the cached plane, so a call for another index overwrites what it shows.
const std::vector<uint8_t>& PictureSource::Luma(uint32_t index) {
  Render(index);
  return y_;
}

uint64_t StampOf(uint32_t index) {
  return 1000 + 3000 * uint64_t(index);
}

std::vector<CodedOutput> EncodeAndDrain(mfxSession session, const mfxVideoParam& par, uint32_t count,
                                        mfxStatus* status) {
  *status = MFX_ERR_NONE;
  std::vector<CodedOutput> out;
  const mfxFrameInfo& fi = par.mfx.FrameInfo;
  PictureSource source(fi.Width, fi.Height);
  std::vector<uint8_t> y(size_t(source.Pitch()) * fi.Height), uv(size_t(source.Pitch()) * fi.Height / 2);
  mfxFrameSurface1 surface{};
  surface.Info = fi;
  surface.Data.Y = y.data();
  surface.Data.UV = uv.data();
  surface.Data.Pitch = uint16_t(source.Pitch());
  std::vector<uint8_t> buffer(size_t(fi.Width) * fi.Height * 3);
  for (uint32_t i = 0;; ++i) {
    const bool draining = i >= count;
    if (!draining) {
      source.Fill(i, &surface);
      surface.Data.TimeStamp = StampOf(i);
    }
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = mfxU32(buffer.size());
    mfxSyncPoint sync = nullptr;
    const mfxStatus st =
        MFXVideoENCODE_EncodeFrameAsync(session, nullptr, draining ? nullptr : &surface, &bs, &sync);
    // While pictures are going in, this means the encoder kept one back; while draining, it means
    // the encoder is empty. A sync point alongside it is contradictory and is recorded as an
    // error.
    if (st == MFX_ERR_MORE_DATA) {
      if (sync) *status = MFX_ERR_UNKNOWN;
      if (draining) break;
      continue;
    }
    if (st != MFX_ERR_NONE || !sync) {
      *status = st != MFX_ERR_NONE ? st : MFX_ERR_UNKNOWN;
      break;
    }
    const mfxStatus synced = MFXVideoCORE_SyncOperation(session, sync, 60000);
    if (synced != MFX_ERR_NONE) {
      *status = synced;
      break;
    }
    CodedOutput o;
    o.bytes.assign(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
    o.timeStamp = bs.TimeStamp;
    o.decodeTimeStamp = bs.DecodeTimeStamp;
    o.frameType = bs.FrameType;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<uint8_t> Concatenate(const std::vector<CodedOutput>& frames) {
  std::vector<uint8_t> all;
  for (const CodedOutput& f : frames) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
  return all;
}

}  // namespace kestrel_test

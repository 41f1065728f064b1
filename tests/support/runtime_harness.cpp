/*
 * Encodes synthetic NV12 pictures through a session and collects the coded frames for the tests to
 * examine. EncodeRun joins the parts: Submit takes one of three surfaces in turn, waits until the
 * runtime has released it, has PictureSource draw into it and hands it to Call, which synchronises
 * at once and appends a finished frame to out. Pictures go in first and draining with a null
 * surface follows, because the encoder may hold pictures back. The stream functions then pick NAL
 * units and option text out of the collected bytes.
 */
#include "tests/support/runtime_harness.h"

#include <string.h>

#include <chrono>
#include <thread>

namespace kestrel_test {

// Asks for API 1.0 as the least version it needs. A failure does not throw; it stays in
// initStatus, so check InitStatus before using Handle.
Session::Session(mfxIMPL impl) {
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 0;
  initStatus = MFXInit(impl, &version, &session);
}

Session::~Session() {
  if (session) MFXClose(session);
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
  // Coded sizes are rounded up to whole 16-pixel macroblocks while the crop keeps the size asked
  // for: a height of 180 becomes 192 with CropH 180.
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

PictureSource::PictureSource(uint16_t pictureWidth, uint16_t pictureHeight, bool fineDetail)
    : width(pictureWidth), height(pictureHeight), detail(fineDetail), pitch(uint32_t(pictureWidth) + 64) {
  y.resize(size_t(pitch) * height);
  // The chroma plane has half the rows but the full pitch, since U and V bytes alternate within a
  // row.
  uv.resize(size_t(pitch) * (height / 2));
}

void PictureSource::Render(uint32_t index) {
  // Redrawing is skipped when the same picture is asked for again. UINT32_MAX marks that nothing
  // has been drawn, so it cannot serve as a picture index.
  if (rendered == index) return;
  // Gradients moving twelve pixels a frame, so that neighbouring pictures
  // differ far more than coding loss, and a small bright block moving on its
  // own; no scene cuts.
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < width; ++x) y[r * pitch + x] = uint8_t(16 + ((x * 2 + r + index * 24) % 200));
  if (detail) {
    // Seeded from the index alone, so a picture has the same noise in whatever order pictures are
    // drawn.
    uint32_t state = index * 2654435761u + 1;
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        // Halving makes room for the noise: at most 215 / 2 + 127 = 234, so the byte does not
        // wrap.
        y[r * pitch + x] = uint8_t(y[r * pitch + x] / 2 + (state >> 25));
      }
  }
  // The modulus stays at least 1 for narrow pictures, where width - 32 would be zero or wrap. At
  // width 320, picture 80 gives 320 % 288 = 32.
  const uint32_t bx = (index * 4) % (width > 32 ? width - 32 : 1);
  const uint32_t by = (index * 2) % (height > 32 ? height - 32 : 1);
  for (uint32_t r = by; r < by + 16 && r < height; ++r)
    for (uint32_t x = bx; x < bx + 16 && x < width; ++x) y[r * pitch + x] = 235;
  for (uint32_t r = 0; r < height / 2u; ++r)
    for (uint32_t x = 0; x < width / 2u; ++x) {
      uv[r * pitch + 2 * x] = uint8_t(128 + ((x + index) % 32) - 16);
      uv[r * pitch + 2 * x + 1] = uint8_t(128 + ((r + index) % 32) - 16);
    }
  rendered = index;
}

void PictureSource::Fill(uint32_t index, mfxFrameSurface1* surface) {
  Render(index);
  const uint32_t surfacePitch = surface->Data.Pitch;
  // Copied row by row because the surface may have another pitch; the padding after each row is
  // left alone.
  for (uint32_t r = 0; r < height; ++r) memcpy(surface->Data.Y + r * surfacePitch, &y[r * pitch], width);
  for (uint32_t r = 0; r < height / 2u; ++r)
    memcpy(surface->Data.UV + r * surfacePitch, &uv[r * pitch], width);
}

// The reference is to the shared drawing buffer, so drawing another picture changes it. Copy it to
// compare two pictures.
const std::vector<uint8_t>& PictureSource::Luma(uint32_t index) {
  Render(index);
  return y;
}

uint64_t StampOf(uint32_t index) {
  return 1000 + 3000 * uint64_t(index);
}

EncodeRun::EncodeRun(mfxSession encodeSession, const mfxVideoParam& par, bool detail)
    : source(par.mfx.FrameInfo.Width, par.mfx.FrameInfo.Height, detail),
      session(encodeSession),
      buffer(size_t(par.mfx.FrameInfo.Width) * par.mfx.FrameInfo.Height * 3) {
  // A host sizes its bitstreams from the buffer size the encoder reports.
  mfxVideoParam now{};
  if (MFXVideoENCODE_GetVideoParam(encodeSession, &now) == MFX_ERR_NONE) {
    // A multiplier of 0 counts as 1. For 320 x 240 the buffer starts at 230400 bytes, so a
    // reported 300 grows it to 300000.
    const size_t reported =
        size_t(now.mfx.BufferSizeInKB) * (now.mfx.BRCParamMultiplier ? now.mfx.BRCParamMultiplier : 1) * 1000;
    if (reported > buffer.size()) buffer.resize(reported);
  }
  for (int i = 0; i < 3; ++i) owned.emplace_back(new OwnedSurface(par.mfx.FrameInfo, source.Pitch()));
}

EncodeRun::~EncodeRun() {
  // The planes must not be freed while the runtime still reads them. This wait has no time limit.
  for (const auto& held : owned) WaitUnlocked(held->surface);
}

mfxStatus EncodeRun::Call(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface) {
  mfxBitstream bs{};
  bs.Data = buffer.data();
  bs.MaxLength = mfxU32(buffer.size());
  mfxSyncPoint sync = nullptr;
  const mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(session, ctrl, surface, &bs, &sync);
  // Waiting for more input and having a sync point exclude each other; a runtime that mixes them
  // is reported as MFX_ERR_UNKNOWN.
  if (st == MFX_ERR_MORE_DATA) return sync ? MFX_ERR_UNKNOWN : st;
  if (st != MFX_ERR_NONE) return st;
  if (!sync) return MFX_ERR_UNKNOWN;
  const mfxStatus synced = MFXVideoCORE_SyncOperation(session, sync, 60000);
  if (synced != MFX_ERR_NONE) return synced;
  CodedOutput o;
  // The bytes are copied out because the next call writes into the same buffer.
  o.bytes.assign(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
  o.timeStamp = bs.TimeStamp;
  o.decodeTimeStamp = bs.DecodeTimeStamp;
  o.frameType = bs.FrameType;
  out.push_back(std::move(o));
  return MFX_ERR_NONE;
}

mfxStatus EncodeRun::Submit(uint32_t index, mfxEncodeCtrl* ctrl) {
  // Picture 3 reuses the surface of picture 0, hence the wait before drawing.
  mfxFrameSurface1& surface = owned[index % owned.size()]->surface;
  WaitUnlocked(surface);
  source.Fill(index, &surface);
  surface.Data.TimeStamp = StampOf(index);
  return Call(ctrl, &surface);
}

mfxStatus EncodeRun::DrainOne() {
  return Call(nullptr, nullptr);
}

mfxStatus EncodeRun::DrainAll() {
  for (;;) {
    const mfxStatus st = DrainOne();
    if (st == MFX_ERR_MORE_DATA) return MFX_ERR_NONE;
    if (st != MFX_ERR_NONE) return st;
  }
}

mfxStatus EncodeRun::EncodeAndDrain(uint32_t count, uint32_t first) {
  for (uint32_t i = first; i < first + count; ++i) {
    const mfxStatus st = Submit(i);
    // MFX_ERR_MORE_DATA only means that the encoder has kept the picture; its frame comes later or
    // while draining.
    if (st != MFX_ERR_NONE && st != MFX_ERR_MORE_DATA) return st;
  }
  return DrainAll();
}

std::vector<CodedOutput> EncodeAndDrain(mfxSession session, const mfxVideoParam& par, uint32_t count,
                                        mfxStatus* status) {
  EncodeRun run(session, par);
  *status = run.EncodeAndDrain(count);
  return run.out;
}

std::vector<int> NalTypes(const std::vector<uint8_t>& b) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1F);
      // Together with the loop's own step this lands on the NAL header. In 0 0 0 1 0x67 the match
      // is at 1, the type is 7 and the scan resumes at 4.
      i += 2;
    }
  }
  return types;
}

std::vector<std::vector<uint8_t>> ParameterSets(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> sets;
  size_t i = 0;
  auto nextStart = [&](size_t from) {
    for (size_t k = from; k + 3 <= bytes.size(); ++k)
      if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1) return k;
    return bytes.size();
  };
  for (i = nextStart(0); i < bytes.size();) {
    const size_t begin = i + 3;
    size_t end = nextStart(begin);
    const size_t next = end;
    while (end > begin && bytes[end - 1] == 0) --end;  // the next start code's leading zero
    // A start code at the very end has no header byte and counts as type 0, so it yields no set.
    const int type = begin < bytes.size() ? bytes[begin] & 0x1F : 0;
    if (type == 7 || type == 8) sets.emplace_back(bytes.begin() + long(begin), bytes.begin() + long(end));
    i = next;
  }
  return sets;
}

std::string X264Options(const std::vector<uint8_t>& firstFrame) {
  const std::string text(firstFrame.begin(), firstFrame.end());
  const size_t at = text.find("options: ");
  if (at == std::string::npos) return "";
  const size_t begin = at + 9;
  const size_t end = text.find('\0', begin);
  // The added space lets a test search for "bframes=1 " without also matching "bframes=16", even
  // for the last option.
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin) + " ";
}

void WaitUnlocked(const mfxFrameSurface1& surface) {
  // Acquire order keeps the caller's writes to the planes from moving ahead of the check that
  // found the count at zero.
  while (__atomic_load_n(&surface.Data.Locked, __ATOMIC_ACQUIRE) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OwnedSurface::OwnedSurface(const mfxFrameInfo& info, uint32_t pitch)
    : y(size_t(pitch) * info.Height), uv(size_t(pitch) * info.Height / 2) {
  surface.Info = info;
  // The surface points into this object's own vectors, so a copy would still point at the planes
  // of the original.
  surface.Data.Y = y.data();
  surface.Data.UV = uv.data();
  surface.Data.Pitch = uint16_t(pitch);
}

std::vector<uint8_t> Concatenate(const std::vector<CodedOutput>& frames) {
  std::vector<uint8_t> all;
  for (const CodedOutput& f : frames) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
  return all;
}

}  // namespace kestrel_test

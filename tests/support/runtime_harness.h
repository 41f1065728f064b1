// Shared pieces of the runtime tests: sessions through the dispatcher,
// parameter sets, synthetic NV12 pictures and an encode loop that collects
// every coded frame.
#ifndef KESTREL_TESTS_SUPPORT_RUNTIME_HARNESS_H
#define KESTREL_TESTS_SUPPORT_RUNTIME_HARNESS_H

#include <stdint.h>
#include <vpl/mfxvideo.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrel_test {

// A session on the software implementation, closed on destruction.
class Session {
 public:
  explicit Session(mfxIMPL impl = MFX_IMPL_SOFTWARE);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  mfxSession Handle() const { return session; }
  mfxStatus InitStatus() const { return initStatus; }

 private:
  mfxSession session = nullptr;
  mfxStatus initStatus = MFX_ERR_NONE;
};

// 320 x 240 at 30 fps, VBR 288/400, two B frames, three references, a GOP of
// 30, TargetUsage 1: what a capture host typically asks for. The tests' one
// ordinary set: a case starts from it and changes only what it is about.
mfxVideoParam OrdinaryParams(uint16_t width = 320, uint16_t height = 240);

// NV12 pictures with a moving pattern, stored with a pitch wider than the
// picture so that pitch handling is exercised.
class PictureSource {
 public:
  // `fineDetail` adds fine noise that costs many bits to code.
  PictureSource(uint16_t pictureWidth, uint16_t pictureHeight, bool fineDetail = false);
  // Fills the surface's planes with picture `index`.
  void Fill(uint32_t index, mfxFrameSurface1* surface);
  uint32_t Pitch() const { return pitch; }
  // Luma of picture `index` as Fill would write it (width x height, pitch).
  const std::vector<uint8_t>& Luma(uint32_t index);

 private:
  void Render(uint32_t index);
  uint16_t width, height;
  bool detail;
  uint32_t pitch;
  std::vector<uint8_t> y, uv;
  uint32_t rendered = UINT32_MAX;
};

struct CodedOutput {
  std::vector<uint8_t> bytes;  // one coded frame
  uint64_t timeStamp = 0;
  int64_t decodeTimeStamp = 0;
  uint16_t frameType = 0;
};

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> NalTypes(const std::vector<uint8_t>& bytes);

// The SPS and PPS of an Annex B frame, each without its start code.
std::vector<std::vector<uint8_t>> ParameterSets(const std::vector<uint8_t>& bytes);

// The options libx264 writes into the SEI of a stream's first frame ("rc=crf
// mbtree=1 crf=23.0 ..."), each followed by a space; empty when it has none.
std::string X264Options(const std::vector<uint8_t>& firstFrame);

// Waits until the runtime no longer holds the surface.
void WaitUnlocked(const mfxFrameSurface1& surface);

// A surface with its own planes, sized for `info` with the given pitch.
struct OwnedSurface {
  OwnedSurface(const mfxFrameInfo& info, uint32_t pitch);
  mfxFrameSurface1 surface{};
  std::vector<uint8_t> y, uv;
};

// Feeds pictures of a PictureSource to an initialised session, time stamps
// StampOf(i), and collects every frame that comes back with a sync point.
class EncodeRun {
 public:
  EncodeRun(mfxSession encodeSession, const mfxVideoParam& par, bool detail = false);
  ~EncodeRun();
  EncodeRun(const EncodeRun&) = delete;
  EncodeRun& operator=(const EncodeRun&) = delete;
  mfxStatus Submit(uint32_t index, mfxEncodeCtrl* ctrl = nullptr);
  mfxStatus DrainOne();  // MFX_ERR_MORE_DATA when nothing is left
  mfxStatus DrainAll();  // MFX_ERR_NONE once drained completely
  // Submits `count` pictures from `first` and drains; the first unexpected
  // status, MFX_ERR_NONE if none.
  mfxStatus EncodeAndDrain(uint32_t count, uint32_t first = 0);

  PictureSource source;
  std::vector<CodedOutput> out;

 private:
  mfxStatus Call(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface);
  mfxSession session;
  // The runtime keeps a surface locked until it has copied the picture.
  std::vector<std::unique_ptr<OwnedSurface>> owned;
  std::vector<uint8_t> buffer;
};

// One run of `count` pictures; `status` as EncodeRun::EncodeAndDrain.
std::vector<CodedOutput> EncodeAndDrain(mfxSession session, const mfxVideoParam& par, uint32_t count,
                                        mfxStatus* status);

std::vector<uint8_t> Concatenate(const std::vector<CodedOutput>& frames);

uint64_t StampOf(uint32_t index);

}  // namespace kestrel_test

#endif

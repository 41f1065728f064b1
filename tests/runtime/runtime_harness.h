// Shared pieces of the runtime tests: sessions through the dispatcher,
// parameter sets, synthetic NV12 pictures and an encode loop that collects
// every coded frame.
#ifndef KESTREL_TESTS_RUNTIME_HARNESS_H
#define KESTREL_TESTS_RUNTIME_HARNESS_H

#include <stdint.h>
#include <vpl/mfxvideo.h>

#include <vector>

namespace kestrel_test {

// A session on the software implementation, closed on destruction.
class Session {
 public:
  explicit Session(mfxIMPL impl = MFX_IMPL_SOFTWARE);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  mfxSession get() const { return session_; }
  mfxStatus status() const { return status_; }

 private:
  mfxSession session_ = nullptr;
  mfxStatus status_ = MFX_ERR_NONE;
};

// 320 x 240 at 30 fps, VBR 288/400, two B frames, three references, a GOP of
// 30, TargetUsage 1: what a capture host typically asks for.
mfxVideoParam OrdinaryParams(uint16_t width = 320, uint16_t height = 240);

// NV12 pictures with a moving pattern, stored with a pitch wider than the
// picture so that pitch handling is exercised.
class PictureSource {
 public:
  PictureSource(uint16_t width, uint16_t height);
  // Fills the surface's planes with picture `index`.
  void Fill(uint32_t index, mfxFrameSurface1* surface);
  uint32_t Pitch() const { return pitch_; }
  // Luma of picture `index` as Fill would write it (width x height, pitch).
  const std::vector<uint8_t>& Luma(uint32_t index);

 private:
  void Render(uint32_t index);
  uint16_t width_, height_;
  uint32_t pitch_;
  std::vector<uint8_t> y_, uv_;
  uint32_t rendered_ = UINT32_MAX;
};

struct CodedOutput {
  std::vector<uint8_t> bytes;  // one coded frame
  uint64_t timeStamp = 0;
  int64_t decodeTimeStamp = 0;
  uint16_t frameType = 0;
};

// Encodes `count` pictures of `source` (time stamps 1000 + 3000 * i) and then
// drains; every frame returned with a sync point is one CodedOutput.
// `status` gets the first unexpected status, if any.
std::vector<CodedOutput> EncodeAndDrain(mfxSession session, const mfxVideoParam& par, uint32_t count,
                                        mfxStatus* status);

std::vector<uint8_t> Concatenate(const std::vector<CodedOutput>& frames);

uint64_t StampOf(uint32_t index);

}  // namespace kestrel_test

#endif

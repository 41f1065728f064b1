// HostSession through the real library, dispatcher, runtime and libx264,
// loaded as a host loads it: the floor the library lifts the target to and
// the maximum made again from it, every frame out and decoded, a key frame
// where one is asked for, and changes of picture and rates while running.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/annexb.h"
#include "client/host_session.h"
#include "tests/support/h264_decoder.h"

namespace kestrel_client {
namespace {

// Keeps every coded frame and decodes it.
struct Decoded : FrameSink {
  bool TakeFrame(const CodedFrame& frame) override {
    keys.push_back(HoldsIdr(frame.data, frame.size) ? frame.userValue : -1);
    values.push_back(frame.userValue);
    return decoder.Feed(frame.data, frame.size);
  }
  kestrel_test::H264Decoder decoder;
  std::vector<int32_t> values;  // userValue of each frame out, in decode order
  std::vector<int32_t> keys;    // userValue of each IDR frame out, else -1
};

class RealSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library.Load(std::string(KESTREL_TEST_LIB_DIR) + "/libKestrel_x64.so", &error)) << error;
    session = std::make_unique<HostSession>(library, &frames);
  }
  static SessionFormat Picture(int32_t width, int32_t height, int32_t frameRate) {
    SessionFormat format;
    format.frame = {KestrelInputFormatNV12, width, height, 16, 9, frameRate};
    return format;
  }
  static Setting Value(const GUID& key, int32_t value) { return {FindProperty(&key), value}; }
  int32_t InForce(const GUID& key) { return session->Value(*FindProperty(&key), -1); }
  // A moving grey picture of the session's format.
  void Submit(int first, int count) {
    const FrameFormat& f = session->Format().frame;
    std::vector<uint8_t> frame(static_cast<size_t>(f.width) * f.height * 2);
    for (int n = first; n < first + count; ++n) {
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i % (f.width + 3)) + n * 7);
      const SessionStatus status = session->Submit(frame.data(), n * 1000, n);
      ASSERT_EQ(status.outcome, Outcome::kDone) << "frame " << n << ": status " << status.status;
    }
  }

  KestrelLibrary library;
  Decoded frames;
  std::unique_ptr<HostSession> session;
};

TEST_F(RealSession, TheFloorLiftsTheTargetAndTheMaximumIsMadeAgainAboveIt) {
  // 100 kbit/s asked at 1280x720 and 29.97 fps, whose floor is 450: a
  // maximum made from the target asked (150) would be raised to 450 and
  // leave no room above the target.
  const std::vector<Setting> asked = {Value(H264PropTargetKbps, 100), Value(H264PropGopSize, 10),
                                      Value(H264PropBFrames, 0)};
  ASSERT_TRUE(session->Configure(Picture(1280, 720, 2997), asked).Ok());
  EXPECT_EQ(InForce(H264PropTargetKbps), 450);
  EXPECT_EQ(InForce(H264PropMaxKbps), 675);
  EXPECT_EQ(InForce(H264PropRefFrames), 0) << "the speed's choice";
  ASSERT_TRUE(session->Start().Ok());
  Submit(0, 12);
  ASSERT_TRUE(session->Drain().Ok());
  EXPECT_EQ(session->Delivered(), 12);
  ASSERT_TRUE(frames.decoder.Finish());
  EXPECT_EQ(frames.decoder.Pictures().size(), 12u);
}

TEST_F(RealSession, AKeyFrameComesWhereItIsAskedFor) {
  const std::vector<Setting> asked = {Value(H264PropGopSize, 300), Value(H264PropBFrames, 0),
                                      Value(H264PropSearchMode, H264SearchModeSpeed)};
  ASSERT_TRUE(session->Configure(Picture(320, 240, 3000), asked).Ok());
  ASSERT_TRUE(session->Start().Ok());
  Submit(0, 7);
  ASSERT_TRUE(session->RequestKeyFrame().Ok());
  Submit(7, 6);
  ASSERT_TRUE(session->Drain().Ok());
  std::vector<int32_t> keys;
  for (int32_t k : frames.keys)
    if (k >= 0) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<int32_t>{0, 7}));
  EXPECT_EQ(frames.values.size(), 13u);
  ASSERT_TRUE(frames.decoder.Finish());
  EXPECT_EQ(frames.decoder.Pictures().size(), 13u);
}

TEST_F(RealSession, ChangesWhileRunningLoseNoFrame) {
  ASSERT_TRUE(
      session->Configure(Picture(320, 240, 3000), std::vector<Setting>{Value(H264PropBFrames, 2)}).Ok());
  EXPECT_EQ(InForce(H264PropTargetKbps), 230) << "0.1 bit per pixel";
  ASSERT_TRUE(session->Start().Ok());
  Submit(0, 10);
  ASSERT_TRUE(session->ChangeRates(std::vector<Setting>{Value(H264PropTargetKbps, 600)}).Ok());
  EXPECT_EQ(InForce(H264PropTargetKbps), 600);
  EXPECT_EQ(InForce(H264PropMaxKbps), 900) << "the maximum follows the target";
  EXPECT_EQ(InForce(H264PropBFrames), 2) << "the rest as it was";
  Submit(10, 10);
  ASSERT_TRUE(
      session->ChangeFormat(Picture(640, 480, 3000), std::vector<Setting>{Value(H264PropBFrames, 2)}).Ok());
  EXPECT_EQ(InForce(H264PropWidth), 640);
  EXPECT_EQ(InForce(H264PropTargetKbps), 922) << "the new picture's";
  Submit(20, 10);
  ASSERT_TRUE(session->Drain().Ok());
  std::vector<int32_t> sorted = frames.values;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), 30u);
  for (int32_t n = 0; n < 30; ++n) EXPECT_EQ(sorted[n], n);
  ASSERT_TRUE(frames.decoder.Finish());
  EXPECT_EQ(frames.decoder.Pictures().size(), 30u);
}

TEST_F(RealSession, ARefusedValueSaysWhatItWasCheckedAgainst) {
  const SessionStatus status = session->Configure(
      Picture(320, 240, 3000), std::vector<Setting>{Value(H264PropGopSize, 4), Value(H264PropBFrames, 5)});
  EXPECT_EQ(status.outcome, Outcome::kRefused);
  EXPECT_EQ(status.step, Step::kSetting);
  EXPECT_EQ(status.setting.row, FindProperty(&H264PropBFrames));
  EXPECT_EQ(status.status, E_INVALIDARG);
  EXPECT_EQ(status.gopSize, 4);
  const SessionStatus format = session->Configure(Picture(3010, 240, 3000), {});
  EXPECT_EQ(format.outcome, Outcome::kRefused);
  EXPECT_EQ(format.step, Step::kFormat);
  EXPECT_EQ(format.status, E_FAIL);
}

}  // namespace
}  // namespace kestrel_client

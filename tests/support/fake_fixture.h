// Common ground of the tests over the scripted video API: a clean fake, clean
// Direct3D stand-ins and a zeroed virtual clock per test, and an encoder that
// a test can start in one line.
#ifndef KESTREL_TESTS_SUPPORT_FAKE_FIXTURE_H
#define KESTREL_TESTS_SUPPORT_FAKE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "tests/fake_mfx/fake_mfx.h"
#include "tests/support/d3d_control.h"
#include "tests/support/test_host.h"
#include "tests/support/trace_capture.h"
#include "tests/support/virtual_sleep.h"

class FakeEncoderTest : public ::testing::Test {
 protected:
  static constexpr int32_t kWidth = 320;
  static constexpr int32_t kHeight = 240;
  static constexpr int32_t kFrameBytes = kWidth * kHeight * 2;

  void SetUp() override {
    fakemfx::Reset();
    d3dstandin::Reset();
    ResetVirtualSleep();
    liveAtStart = d3dstandin::LiveObjects();
  }
  void TearDown() override {
    if (encoder) DeleteKestrel(encoder);
    encoder = nullptr;
    EXPECT_EQ(fakemfx::OpenSessions(), 0) << "a session outlived its encoder";
    EXPECT_EQ(d3dstandin::LiveObjects(), liveAtStart) << "a Direct3D reference was not released";
  }

  // A running encoder on 320 x 240 YUY2 with the test host attached.
  void StartEncoder(int32_t ioPattern = H264IOPatternSystemMemory) {
    encoder = CreateKestrel(0, 0);
    ASSERT_NE(encoder, nullptr);
    FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
    ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
    if (ioPattern != H264IOPatternSystemMemory) {
      ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &ioPattern), S_OK);
      ASSERT_EQ(encoder->CommitProperties(), S_OK);
    }
    host.Attach(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
    frame = MakeFrame(KestrelInputFormatYUY2, kWidth, kHeight, 0);
  }

  HRESULT Encode(int64_t timeStamp, int32_t userValue, const FrameFormat* newFormat = nullptr) {
    return encoder->EncodeFrame(frame.data(), newFormat, static_cast<int32_t>(frame.size()), timeStamp,
                                userValue);
  }

  // Frame numbers written by the fake, in delivery order.
  std::vector<mfxU32> DeliveredNumbers() const {
    std::vector<mfxU32> numbers;
    for (const Delivered& d : host.outputs) {
      mfxU32 number = 0;
      EXPECT_TRUE(fakemfx::ParseFrame(d.bytes.data(), static_cast<mfxU32>(d.bytes.size()), &number));
      numbers.push_back(number);
    }
    return numbers;
  }
  std::vector<int64_t> DeliveredStamps() const {
    std::vector<int64_t> stamps;
    for (const Delivered& d : host.outputs) stamps.push_back(d.timeStamp);
    return stamps;
  }

  TraceCapture trace;  // the encoder's lines, in place of standard output
  CKestrel* encoder = nullptr;
  TestHost host;
  std::vector<uint8_t> frame;
  unsigned liveAtStart = 0;
};

#endif  // KESTREL_TESTS_SUPPORT_FAKE_FIXTURE_H

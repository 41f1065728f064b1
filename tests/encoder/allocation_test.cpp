// EncodeFrame allocates nothing per frame on the library's side. Every heap
// allocation of this thread is counted while frames go in (alloc_failure.h);
// the scripted video API's own bookkeeping is left out, since its entry
// points are wrapped and run outside the count, so what remains is the
// library's.
#include "tests/support/alloc_failure.h"
#include "tests/support/fake_fixture.h"

namespace {

// A host that takes every bitstream without allocating.
struct QuietHost {
  static void OnBuffer(void* context, uint8_t** out) {
    *out = static_cast<QuietHost*>(context)->buffer.data();
  }
  static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t, int64_t timeStamp,
                       int32_t) {
    QuietHost* self = static_cast<QuietHost*>(context);
    if (self->delivered < self->stamps.size()) self->stamps[self->delivered] = timeStamp;
    ++self->delivered;
  }
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
  std::vector<int64_t> stamps = std::vector<int64_t>(4096);
  size_t delivered = 0;
};

using AllocationTest = FakeEncoderTest;

TEST_F(AllocationTest, CountingSeesAnAllocation) {
  long counted = 0;
  {
    allocfail::FailingCall none(-1);
    int* probe = new int(3);
    // An optimiser may drop a new whose pointer goes nowhere; this one escapes.
    asm volatile("" : : "r"(probe) : "memory");
    counted = allocfail::Counted();
    delete probe;
  }
  EXPECT_EQ(counted, 1);
}

TEST_F(AllocationTest, EncodeFrameAllocatesNothingPerFrame) {
  for (int32_t ioPattern : {H264IOPatternSystemMemory, H264IOPatternVideoMemory}) {
    SCOPED_TRACE(ioPattern);
    fakemfx::Reset();
    encoder = CreateKestrel(0, 0);
    ASSERT_NE(encoder, nullptr);
    FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
    ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
    ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &ioPattern), S_OK);
    QuietHost quiet;
    encoder->SetBufferCallback(&quiet, &QuietHost::OnBuffer);
    encoder->SetOutputCallback(&quiet, &QuietHost::OnOutput);
    ASSERT_EQ(encoder->Start(), S_OK);
    frame = MakeFrame(KestrelInputFormatYUY2, kWidth, kHeight, 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Encode(i, i), S_OK);

    // Past the stamp ring's size, with held-back frames and busy retries too.
    const int frames = 3000;
    std::vector<HRESULT> results(frames);
    fakemfx::Script(fakemfx::Fn::EncodeFrameAsync,
                    {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA, MFX_WRN_DEVICE_BUSY});
    long allocations = 0;
    {
      allocfail::FailingCall none(-1);
      for (int i = 0; i < frames; ++i) results[i] = Encode(8 + i, 8 + i);
      allocations = allocfail::Counted();
    }
    EXPECT_EQ(allocations, 0) << "allocations while " << frames << " frames went in";
    for (int i = 0; i < frames; ++i) ASSERT_EQ(results[i], S_OK) << i;

    ASSERT_EQ(encoder->Flush(), S_OK);
    EXPECT_EQ(quiet.delivered, size_t(8 + frames));
    for (size_t i = 0; i < quiet.delivered && i < quiet.stamps.size(); ++i)
      ASSERT_EQ(quiet.stamps[i], int64_t(i));
    DeleteKestrel(encoder);
    encoder = nullptr;
  }
}

}  // namespace

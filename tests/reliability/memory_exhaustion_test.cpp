// Memory running out at every allocation the library makes along a whole
// stream (create, format, settings, open, frames, drain, a rebuild while
// running, close, destroy): no exception leaves, the factory answers null or
// the pipeline MFX_ERR_MEMORY_ALLOC (or the status its Part names for the
// step), nothing leaks (LeakSanitizer at exit), and the object either is
// destroyed cleanly or, with memory back, opens and encodes again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vpl/mfxdefs.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/d3d_control.h"
#if !defined(KESTREL_OOM_REAL_RUNTIME)
#include "tests/fake_mfx/fake_mfx.h"
#endif
#include "tests/support/alloc_failure.h"
#include "tests/support/frame_ledger.h"
#include "tests/support/virtual_sleep.h"

namespace {

// Built twice: over the scripted video API, which can also count open
// sessions, and over the real dispatcher and runtime.
void ResetVideoApi() {
#if !defined(KESTREL_OOM_REAL_RUNTIME)
  fakemfx::Reset();
#endif
}
int OpenSessions() {
#if !defined(KESTREL_OOM_REAL_RUNTIME)
  return fakemfx::OpenSessions();
#else
  return 0;
#endif
}

using allocfail::LibraryCall;
using allocfail::OutsideLibrary;

const int32_t kWidth = 64;
const int32_t kHeight = 48;

// The host's callbacks run outside the count: their bookkeeping is the host's.
struct CountedLedger : FrameLedger {
  CountedLedger() : FrameLedger(256, 1 << 20) {}
  static void OnBuffer(void* context, uint8_t** out) {
    OutsideLibrary away;
    FrameLedger::OnBuffer(context, out);
  }
  static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue) {
    OutsideLibrary away;
    FrameLedger::OnOutput(context, data, format, length, timeStamp, userValue);
  }
  void Attach(CKestrel* encoder) {
    encoder->SetBufferCallback(this, &CountedLedger::OnBuffer);
    encoder->SetOutputCallback(this, &CountedLedger::OnOutput);
  }
};

struct Pass {
  bool created = false;
  std::vector<HRESULT> results;
  std::string fault;
};

class MemoryExhaustion : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    ResetVideoApi();
    d3dstandin::Reset();
    ResetVirtualSleep();
    liveAtStart = d3dstandin::LiveObjects();
  }

  // One stream with the n-th counted allocation failing (n < 0: none).
  Pass Stream(long n, long* allocations) {
    Pass pass;
    CountedLedger ledger;
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
    std::vector<uint8_t> small(48 * 32 * 2, 0x40);
    const int32_t ioPattern = GetParam();
    const int32_t gop = 20;
    FrameFormat format = {KestrelInputFormatYUY2, kWidth, kHeight, 4, 3, 2500};
    FrameFormat smaller = {KestrelInputFormatNV12, 48, 32, 4, 3, 2500};

    allocfail::FailAt(n);
    CKestrel* encoder = nullptr;
    {
      LibraryCall in;
      encoder = CreateKestrel(0, 0);
    }
    pass.created = encoder != nullptr;
    if (encoder) {
      LibraryCall in;
      auto note = [&](HRESULT r) {
        OutsideLibrary away;
        pass.results.push_back(r);
      };
      note(encoder->SetInputFormat(&format));
      note(encoder->SetProperty(&H264PropIOPattern, &ioPattern));
      note(encoder->CommitProperties());
      ledger.Attach(encoder);
      note(encoder->Start());
      for (int i = 0; i < 6; ++i)
        note(encoder->EncodeFrame(frame.data(), nullptr, kWidth * kHeight * 2, i, i));
      note(encoder->Flush());
      note(encoder->SetInputFormat(&smaller));
      for (int i = 0; i < 2; ++i) note(encoder->EncodeFrame(small.data(), nullptr, 48 * 32 * 2, 10 + i, i));
      note(encoder->SetProperty(&H264PropGopSize, &gop));
      note(encoder->CommitProperties());
      note(encoder->Flush());
      note(encoder->Stop());
    }
    *allocations = allocfail::Counted();
    allocfail::FailAt(-1);

    if (encoder) {
      // With memory back the same object opens and encodes again.
      CountedLedger again;
      again.Attach(encoder);
      FrameFormat fresh = {KestrelInputFormatYUY2, kWidth, kHeight, 4, 3, 2500};
      encoder->SetInputFormat(&fresh);
      const HRESULT start = encoder->Start();
      if (start != S_OK) pass.fault = "no Start once memory is back: " + std::to_string(start);
      for (int i = 0; i < 3 && pass.fault.empty(); ++i) {
        const int64_t stamp = again.NextStamp();
        if (encoder->EncodeFrame(frame.data(), nullptr, kWidth * kHeight * 2, stamp, i) != S_OK)
          pass.fault = "a frame refused once memory is back";
        again.Accepted(stamp, i, false);
      }
      if (pass.fault.empty() && encoder->Flush() != S_OK) pass.fault = "Flush failed once memory is back";
      if (pass.fault.empty() && (!again.Reconcile() || again.Pending() != 0)) pass.fault = "frames lost";
      encoder->Stop();
      DeleteKestrel(encoder);
    }
    if (pass.fault.empty() && OpenSessions() != 0) pass.fault = "a session outlived its encoder";
    if (pass.fault.empty() && d3dstandin::LiveObjects() != liveAtStart)
      pass.fault = "a Direct3D reference leaked";
    return pass;
  }

  unsigned liveAtStart = 0;
};

// Statuses a host may see when memory runs out: the specified ones, and the
// plain "not done" of a frame operation.
bool Named(HRESULT r) {
  return r == S_OK || r == KESTREL_NOT_DONE || r == MFX_ERR_MEMORY_ALLOC ||
         // the task pool's answer for a buffer it could not have
         r == MFX_ERR_NOT_INITIALIZED ||
         // a Direct3D stand-in that could not make its object
         r == MFX_ERR_NULL_PTR || r == MFX_ERR_UNDEFINED_BEHAVIOR || r == E_FAIL || r == E_UNEXPECTED;
}

TEST_P(MemoryExhaustion, EveryAllocationOfAStreamFailsInTurn) {
  long total = 0;
  {
    Pass clean = Stream(-1, &total);
    ASSERT_TRUE(clean.created);
    ASSERT_EQ(clean.fault, "");
    for (HRESULT r : clean.results) ASSERT_EQ(r, S_OK);
  }
  ASSERT_GT(total, 10);

  std::map<HRESULT, int> seen;
  int nullObjects = 0;
  // KESTREL_OOM_ONLY=n tries the n-th allocation alone and shows the answers.
  const char* only = getenv("KESTREL_OOM_ONLY");
  for (long n = only ? atol(only) : 0; n < (only ? atol(only) + 1 : total); ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    ResetVideoApi();
    d3dstandin::Reset();
    long counted = 0;
    Pass pass;
    try {
      pass = Stream(n, &counted);
    } catch (...) {
      ADD_FAILURE() << "an exception left the library";
      continue;
    }
    EXPECT_EQ(pass.fault, "");
    if (only) {
      for (HRESULT r : pass.results) printf("%d ", static_cast<int>(r));
      printf("\n");
    }
    if (!pass.created) ++nullObjects;
    for (size_t call = 0; call < pass.results.size(); ++call) {
      const HRESULT r = pass.results[call];
      EXPECT_TRUE(Named(r)) << "host call " << call << " answered " << r;
      if (r != S_OK) ++seen[r];
    }
  }
  printf("allocation-failure points tried (%s): %ld; null factory results %d;",
         GetParam() == H264IOPatternVideoMemory ? "video memory" : "system memory", total, nullObjects);
  for (const auto& entry : seen) printf(" status %d x%d", entry.first, entry.second);
  printf("\n");
}

// A steady stream asks nothing of the heap on the library's side.
TEST_P(MemoryExhaustion, FramesAllocateNothing) {
  CountedLedger ledger;
  CKestrel* encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  FrameFormat format = {KestrelInputFormatYUY2, kWidth, kHeight, 4, 3, 2500};
  ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
  const int32_t ioPattern = GetParam();
  ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &ioPattern), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  ledger.Attach(encoder);
  ASSERT_EQ(encoder->Start(), S_OK);
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
  constexpr int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) ledger.Accepted(i, i, false);  // reserved room: allocates nothing later
  // Statuses land in fixed arrays: the counted stretch allocates nothing of
  // the test's own.
  HRESULT encoded[kFrames];
  HRESULT flushed[kFrames];
  int flushes = 0;
  allocfail::FailAt(-1);
  {
    LibraryCall in;
    for (int i = 0; i < kFrames; ++i)
      encoded[i] = encoder->EncodeFrame(frame.data(), nullptr, kWidth * kHeight * 2, i, i);
    // Each Flush pulls at most one more frame out: drain until nothing more comes.
    for (size_t before = SIZE_MAX; flushes < kFrames && ledger.deliveries.size() != before;) {
      before = ledger.deliveries.size();
      flushed[flushes++] = encoder->Flush();
    }
  }
  EXPECT_EQ(allocfail::Counted(), 0);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(encoded[i], S_OK) << "frame " << i;
  for (int i = 0; i < flushes; ++i) EXPECT_EQ(flushed[i], S_OK) << "flush " << i;
  EXPECT_TRUE(ledger.Reconcile()) << ledger.failure;
  EXPECT_EQ(ledger.Pending(), 0u) << "every frame came back";
  DeleteKestrel(encoder);
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryExhaustion,
                         ::testing::Values(H264IOPatternSystemMemory, H264IOPatternVideoMemory),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param == H264IOPatternVideoMemory ? "Video" : "System";
                         });

}  // namespace

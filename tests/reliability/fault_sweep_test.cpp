// Every failure the scripted video API and the Direct3D / DXVA2 stand-ins can
// produce, at every call a whole stream makes (open, encode, drain, a format
// change, a commit of new rates alone, a key frame request and a commit
// while running, close): the host gets a status it can
// read, no frame comes back twice or with another frame's values, and Stop
// and destruction give back every session, reference and byte.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fake_mfx/fake_mfx.h"
#include "tests/support/d3d_control.h"
#include "tests/support/frame_ledger.h"
#include "tests/support/trace_capture.h"
#include "tests/support/virtual_sleep.h"

namespace {

using fakemfx::Fn;

const int32_t kWidth = 64;
const int32_t kHeight = 48;

// A status a host can act on: done, not done, the interface's HRESULTs, or a
// video API status passed through.
bool Readable(HRESULT result) {
  return result == S_OK || result == KESTREL_NOT_DONE || result == E_FAIL || result == E_INVALIDARG ||
         result == E_POINTER || result == E_UNEXPECTED || (result < 0 && result > -100);
}

struct Outcome {
  HRESULT start = S_OK;
  std::vector<HRESULT> results;  // every host call, in order
  TracePoints trace;             // what the library traced
  std::string fault;             // first broken promise, empty when none
  int delivered = 0;
  int rebuildLosses = 0;  // frames a failed drain inside a rebuild dropped
};

// Call counts of the fake and of the stand-ins, taken right before Start and
// right after it, so a sweep knows which failures belong to the open.
struct Counts {
  int fake[static_cast<int>(Fn::Count)] = {};
  unsigned d3d[static_cast<int>(d3dstandin::Call::Count)] = {};
  void Take() {
    for (int i = 0; i < static_cast<int>(Fn::Count); ++i) fake[i] = fakemfx::Calls(static_cast<Fn>(i));
    for (int i = 0; i < static_cast<int>(d3dstandin::Call::Count); ++i)
      d3d[i] = d3dstandin::Calls(static_cast<d3dstandin::Call>(i));
  }
};

class FaultSweep : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    fakemfx::Reset();
    d3dstandin::Reset();
    ResetVirtualSleep();
    liveAtStart = d3dstandin::LiveObjects();
  }

  // One whole stream. Failures are armed by the caller beforehand.
  Outcome Run(Counts* beforeStart = nullptr, Counts* afterStart = nullptr) {
    Outcome out;
    FrameLedger ledger(256, 1 << 20);
    TraceCapture capture;
    CKestrel* encoder = CreateKestrel(0, 0);
    if (!encoder) {
      out.trace = capture.Take();
      out.fault = "no object";
      return out;
    }
    auto note = [&](HRESULT r) {
      out.results.push_back(r);
      if (!Readable(r) && out.fault.empty()) out.fault = "unreadable status " + std::to_string(r);
      if (!ledger.Reconcile() && out.fault.empty()) out.fault = ledger.failure;
    };
    FrameFormat format = {KestrelInputFormatYUY2, kWidth, kHeight, 4, 3, 2500};
    note(encoder->SetInputFormat(&format));
    const int32_t ioPattern = GetParam();
    note(encoder->SetProperty(&H264PropIOPattern, &ioPattern));
    // A level the fake reports back, so that new rates alone go to the
    // running encoder in place.
    const int32_t level = H264Level41;
    note(encoder->SetProperty(&H264PropLevel, &level));
    note(encoder->CommitProperties());
    ledger.Attach(encoder);
    if (beforeStart) beforeStart->Take();
    out.start = encoder->Start();
    if (afterStart) afterStart->Take();
    note(out.start);

    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
    auto encode = [&](int count, int32_t bytes) {
      for (int i = 0; i < count; ++i) {
        const int64_t stamp = ledger.NextStamp();
        const HRESULT r = encoder->EncodeFrame(frame.data(), nullptr, bytes, stamp, 7 * i);
        if (r == S_OK) ledger.Accepted(stamp, 7 * i, false);
        note(r);
      }
    };
    encode(6, kWidth * kHeight * 2);
    note(encoder->Flush());
    // A rebuild drains first; what that drain could not deliver goes with
    // the old pipeline, and the call must say so.
    auto rebuilt = [&](HRESULT result) {
      note(result);
      // Refused because its drain could not deliver: nothing changed, and
      // the frames inside come out on later calls.
      if (result == E_UNEXPECTED || result == E_FAIL) return;
      ledger.Reconcile();
      const size_t lost = ledger.Pending();
      out.rebuildLosses += static_cast<int>(lost);
      if (lost && result == S_OK && out.fault.empty()) out.fault = "a rebuild lost frames and answered S_OK";
      ledger.DropPending();
    };
    FrameFormat smaller = {KestrelInputFormatNV12, 48, 32, 4, 3, 2500};
    rebuilt(encoder->SetInputFormat(&smaller));
    encode(3, 48 * 32 * 2);
    // New rates alone drain nothing: the frames inside come out later. Where
    // the encoder does not take them, the commit rebuilds as any other.
    const int32_t rate = 1000;
    note(encoder->SetProperty(&H264PropTargetKbps, &rate));
    const HRESULT rates = encoder->CommitProperties();
    if (rates == S_OK)
      note(rates);
    else
      rebuilt(rates);
    const int32_t keyFrame = 1;
    note(encoder->SetProperty(&H264PropKeyFrameRequest, &keyFrame));
    encode(3, 48 * 32 * 2);
    const int32_t gop = 15;
    note(encoder->SetProperty(&H264PropGopSize, &gop));
    rebuilt(encoder->CommitProperties());
    encode(3, 48 * 32 * 2);
    note(encoder->Flush());
    // Nothing reported, nothing lost.
    bool allDone = true;
    for (HRESULT r : out.results) allDone = allDone && r == S_OK;
    ledger.Reconcile();
    if (allDone && ledger.Pending() != 0 && out.fault.empty())
      out.fault = "a frame lost with every call answering S_OK";
    note(encoder->Stop());
    ledger.DropPending();
    DeleteKestrel(encoder);
    out.trace = capture.Take();
    out.delivered = static_cast<int>(ledger.deliveries.size());

    if (out.fault.empty() && fakemfx::OpenSessions() != 0) out.fault = "a session outlived its encoder";
    if (out.fault.empty() && d3dstandin::LiveObjects() != liveAtStart)
      out.fault = "a Direct3D reference leaked";
    if (out.fault.empty() && d3dstandin::LockedSurfaces() != 0) out.fault = "a surface left locked";
    if (out.fault.empty() && d3dstandin::OpenHandles() != 0) out.fault = "a device handle left open";
    return out;
  }

  void Rearm() {
    fakemfx::Reset();
    d3dstandin::Reset();
    ResetVirtualSleep();
  }

  unsigned liveAtStart = 0;
};

const char* PatternName(int32_t ioPattern) {
  return ioPattern == H264IOPatternVideoMemory ? "video memory" : "system memory";
}

// The clean stream: the baseline every sweep compares against.
TEST_P(FaultSweep, CleanStreamDeliversEverything) {
  Outcome clean = Run();
  EXPECT_EQ(clean.fault, "");
  EXPECT_EQ(clean.start, S_OK);
  EXPECT_EQ(clean.trace, TracePoints{});
  EXPECT_EQ(clean.delivered, 15) << PatternName(GetParam());
  EXPECT_EQ(fakemfx::Calls(Fn::EncodeReset), 1) << "the rates went in place";
}

// Every call of every video API function the stream makes, failed in turn.
TEST_P(FaultSweep, EveryVideoApiCallFailsInTurn) {
  Counts total, before, after;
  ASSERT_EQ(Run(&before, &after).fault, "");
  total.Take();

  int points = 0, rebuildLossPoints = 0;
  for (int f = 0; f < static_cast<int>(Fn::Count); ++f) {
    const Fn fn = static_cast<Fn>(f);
    // Besides a plain failure, the answers the encoder must ride out.
    std::vector<mfxStatus> answers = {MFX_ERR_DEVICE_FAILED};
    if (fn == Fn::EncodeFrameAsync)
      answers.insert(answers.end(), {MFX_ERR_MORE_DATA, MFX_WRN_DEVICE_BUSY, MFX_ERR_NOT_ENOUGH_BUFFER});
    if (fn == Fn::SyncOperation) answers.insert(answers.end(), {MFX_WRN_IN_EXECUTION, MFX_ERR_ABORTED});
    for (int k = 0; k < total.fake[f]; ++k) {
      for (mfxStatus answer : answers) {
        Rearm();
        std::vector<mfxStatus> script(static_cast<size_t>(k), MFX_ERR_NONE);
        script.push_back(answer);
        for (mfxStatus s : script) fakemfx::Script(fn, {s});
        Outcome out = Run();
        ++points;
        rebuildLossPoints += out.rebuildLosses > 0;
        SCOPED_TRACE(std::string(fakemfx::Name(fn)) + " call " + std::to_string(k + 1) + " answers " +
                     std::to_string(answer) + ", " + PatternName(GetParam()));
        // A session whose MFXClose failed is the video API's to keep.
        if (fn == Fn::Close && out.fault == "a session outlived its encoder") out.fault.clear();
        EXPECT_EQ(out.fault, "");
        // A failure inside Start reaches the host, except in the trial
        // initialisation of the parameters, which only tries them.
        const bool inStart = k >= before.fake[f] && k < after.fake[f];
        if (inStart) {
          EXPECT_TRUE(out.start == S_OK || out.start == answer) << out.start;
        }
      }
    }
  }
  printf("video API failure points tried (%s): %d, of which %d lost frames in a rebuild's drain\n",
         PatternName(GetParam()), points, rebuildLossPoints);
  EXPECT_GT(points, 20);
}

// Each stand-in switch from its k-th call on, for every k the stream reaches.
TEST_P(FaultSweep, EveryStandInSwitchAtEveryCall) {
  Counts total;
  ASSERT_EQ(Run().fault, "");
  total.Take();

  int points = 0;
  for (int c = 0; c < static_cast<int>(d3dstandin::Call::Count); ++c) {
    const auto call = static_cast<d3dstandin::Call>(c);
    for (unsigned k = 0; k < total.d3d[c]; ++k) {
      Rearm();
      d3dstandin::FailCall(call, k);
      Outcome out = Run();
      ++points;
      SCOPED_TRACE("stand-in call " + std::to_string(c) + " from call " + std::to_string(k + 1));
      EXPECT_EQ(out.fault, "");
    }
  }
  printf("stand-in failure points tried (%s): %d\n", PatternName(GetParam()), points);
  if (GetParam() == H264IOPatternVideoMemory) {
    EXPECT_GT(points, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, FaultSweep,
                         ::testing::Values(H264IOPatternSystemMemory, H264IOPatternVideoMemory),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param == H264IOPatternVideoMemory ? "Video" : "System";
                         });

// The open of a video-memory pipeline step by step: what Start answers and
// the trace lines it leaves, then a clean close.
struct OpenStep {
  const char* name;
  Fn fn;                  // the video API call that fails, or
  d3dstandin::Call call;  // the stand-in call (fn == Fn::Count)
  int offset;             // calls of fn inside Start before the one that fails
  mfxStatus injected;     // for video API calls
  mfxStatus expected;
  TracePoints traces;
};

class OpenFailure : public FaultSweep {};

TEST_P(OpenFailure, EachStepAnswersItsStatusAndTrace) {
  using d3dstandin::Call;
  // Start runs a trial initialisation of the parameters (a session, Init
  // and Close) before the encoder's own Init. The Close that opens
  // ResetEncoder meets an encoder never initialised on a new session, which
  // answers MFX_ERR_NOT_INITIALIZED whatever else is wrong: it has no row.
  const OpenStep steps[] = {
      {"MFXInit",
       Fn::Init,
       Call::Count,
       0,
       MFX_ERR_UNSUPPORTED,
       MFX_ERR_UNSUPPORTED,
       {TracePoint::kOpenSessionInit}},
      {"SetHandle",
       Fn::SetHandle,
       Call::Count,
       0,
       MFX_ERR_INVALID_HANDLE,
       MFX_ERR_INVALID_HANDLE,
       {TracePoint::kAllocatorSetHandle, TracePoint::kOpenCreateAllocator}},
      {"SetFrameAllocator",
       Fn::SetFrameAllocator,
       Call::Count,
       0,
       MFX_ERR_UNSUPPORTED,
       MFX_ERR_UNSUPPORTED,
       {TracePoint::kAllocatorSetFrameAllocator, TracePoint::kOpenCreateAllocator}},
      {"QueryIOSurf",
       Fn::EncodeQueryIOSurf,
       Call::Count,
       0,
       MFX_ERR_INVALID_VIDEO_PARAM,
       MFX_ERR_INVALID_VIDEO_PARAM,
       {TracePoint::kSurfacesQueryIOSurf, TracePoint::kResetAllocateSurfaces, TracePoint::kOpenResetEncoder}},
      {"ENCODE_Init",
       Fn::EncodeInit,
       Call::Count,
       1,
       MFX_ERR_INVALID_VIDEO_PARAM,
       MFX_ERR_INVALID_VIDEO_PARAM,
       {TracePoint::kResetEncoderInit, TracePoint::kOpenResetEncoder}},
      {"Direct3DCreate9",
       Fn::Count,
       Call::Direct3DCreate9,
       0,
       MFX_ERR_NONE,
       MFX_ERR_NULL_PTR,
       {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
      {"CreateDevice",
       Fn::Count,
       Call::CreateDevice,
       0,
       MFX_ERR_NONE,
       MFX_ERR_NULL_PTR,
       {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
      {"CreateManager",
       Fn::Count,
       Call::CreateManager,
       0,
       MFX_ERR_NONE,
       MFX_ERR_NULL_PTR,
       {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
      {"ResetDevice",
       Fn::Count,
       Call::ResetDevice,
       0,
       MFX_ERR_NONE,
       MFX_ERR_UNDEFINED_BEHAVIOR,
       {TracePoint::kAllocatorCreateDevice, TracePoint::kOpenCreateAllocator}},
      {"GetVideoService",
       Fn::Count,
       Call::GetVideoService,
       0,
       MFX_ERR_NONE,
       MFX_ERR_MEMORY_ALLOC,
       {TracePoint::kSurfacesAlloc, TracePoint::kResetAllocateSurfaces, TracePoint::kOpenResetEncoder}},
      {"CreateSurface",
       Fn::Count,
       Call::CreateSurface,
       0,
       MFX_ERR_NONE,
       MFX_ERR_MEMORY_ALLOC,
       {TracePoint::kSurfacesAlloc, TracePoint::kResetAllocateSurfaces, TracePoint::kOpenResetEncoder}},
  };
  for (const OpenStep& step : steps) {
    SCOPED_TRACE(step.name);
    Counts before;
    Rearm();
    {
      // Where the open starts in this function's calls.
      Outcome clean = Run(&before);
      ASSERT_EQ(clean.fault, "");
    }
    Rearm();
    if (step.fn != Fn::Count) {
      const int k = before.fake[static_cast<int>(step.fn)] + step.offset;
      for (int i = 0; i < k; ++i) fakemfx::Script(step.fn, {MFX_ERR_NONE});
      fakemfx::Script(step.fn, {step.injected});
    } else {
      d3dstandin::FailCall(step.call, before.d3d[static_cast<int>(step.call)]);
    }
    Outcome out = Run();
    EXPECT_EQ(out.fault, "");
    EXPECT_EQ(out.start, step.expected);
    // The open's own lines come first; later calls on the broken pipeline
    // may add theirs.
    ASSERT_GE(out.trace.size(), step.traces.size()) << testing::PrintToString(out.trace);
    EXPECT_EQ(TracePoints(out.trace.begin(), out.trace.begin() + step.traces.size()), step.traces);
  }
}

// A commit or an accepted format on a running encoder drains it before the
// rebuild. When the old encoder fails in that drain (a synchronisation that
// fails, which a real encoder will not do on demand) with accepted frames
// still inside, those frames go with it: the call says so (MFX_ERR_ABORTED
// and a trace line) while the new settings are in force, and the encoder goes
// on. A drain that a refused host buffer stops changes nothing instead
// (rebuild_drain_e2e_test).
TEST(RebuildDrain, AFailedDrainThatLosesFramesIsReported) {
  struct Rebuild {
    const char* name;
    TracePoint trace;
    // The rebuild; a new format changes the frame size that follows.
    std::function<HRESULT(CKestrel*, FrameLedger&)> run;
    int32_t widthAfter;  // the width setting once the new settings are in force
    int32_t frameWidth;  // of the frames the encoder takes next
  };
  static const FrameFormat kSmaller = {KestrelInputFormatYUY2, 48, 32, 4, 3, 2500};
  const Rebuild rebuilds[] = {
      {"CommitProperties", TracePoint::kCommitDrainLost,
       [](CKestrel* e, FrameLedger&) {
         const int32_t gop = 15;
         EXPECT_EQ(e->SetProperty(&H264PropGopSize, &gop), S_OK);
         return e->CommitProperties();
       },
       kWidth, kWidth},
      // The defaults (320 x 240) under a live 64 x 48 format: frames wait for
      // the next format.
      {"ResetProperties", TracePoint::kCommitDrainLost,
       [](CKestrel* e, FrameLedger&) { return e->ResetProperties(); }, 320, 0},
      {"SetInputFormat", TracePoint::kFormatDrainLost,
       [](CKestrel* e, FrameLedger&) { return e->SetInputFormat(&kSmaller); }, 48, 48},
      {"EncodeFrame with a new format", TracePoint::kFormatDrainLost,
       [](CKestrel* e, FrameLedger& ledger) {
         std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
         const int64_t stamp = ledger.NextStamp();
         const HRESULT r =
             e->EncodeFrame(frame.data(), &kSmaller, static_cast<int32_t>(frame.size()), stamp, 99);
         if (r == S_OK) ledger.Accepted(stamp, 99, true);
         return r;
       },
       48, 48},
  };
  for (const Rebuild& rebuild : rebuilds) {
    for (bool fails : {true, false}) {
      SCOPED_TRACE(std::string(rebuild.name) + (fails ? ", drain fails" : ", clean drain"));
      fakemfx::Reset();
      d3dstandin::Reset();
      CKestrel* encoder = CreateKestrel(0, 0);
      ASSERT_NE(encoder, nullptr);
      FrameLedger ledger(64, 1 << 20);
      FrameFormat format = {KestrelInputFormatYUY2, kWidth, kHeight, 4, 3, 2500};
      ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
      ledger.Attach(encoder);
      ASSERT_EQ(encoder->Start(), S_OK);
      std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
      for (int i = 0; i < 3; ++i) {
        const int64_t stamp = ledger.NextStamp();
        ASSERT_EQ(encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), stamp, i),
                  S_OK);
        ledger.Accepted(stamp, i, false);
      }
      if (fails) fakemfx::Script(Fn::SyncOperation, {MFX_ERR_DEVICE_FAILED});
      TraceCapture capture;
      const HRESULT result = rebuild.run(encoder, ledger);
      const TracePoints trace = capture.Take();
      ASSERT_TRUE(ledger.Reconcile()) << ledger.failure;
      if (fails) {
        EXPECT_EQ(result, MFX_ERR_ABORTED);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), rebuild.trace) << testing::PrintToString(trace);
        EXPECT_EQ(ledger.Pending(), 3u) << "lost, and said so";
      } else {
        EXPECT_EQ(result, S_OK);
        EXPECT_EQ(trace, TracePoints{});
        // Only the frame that came with the new format is inside.
        EXPECT_EQ(ledger.Pending(), ledger.submissions.size() - 3);
      }
      if (fails) ledger.DropPending();
      // The new settings are in force, and the encoder goes on with them.
      int32_t width = 0;
      EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
      EXPECT_EQ(width, rebuild.widthAfter);
      if (rebuild.frameWidth == 0) {
        ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
      }
      const int32_t bytes = rebuild.frameWidth == 48 ? 48 * 32 * 2 : kWidth * kHeight * 2;
      std::vector<uint8_t> next(static_cast<size_t>(bytes), 0x80);
      for (int i = 0; i < 2; ++i) {
        const int64_t stamp = ledger.NextStamp();
        ASSERT_EQ(encoder->EncodeFrame(next.data(), nullptr, bytes, stamp, 10 + i), S_OK);
        ledger.Accepted(stamp, 10 + i, false);
      }
      EXPECT_EQ(encoder->Flush(), S_OK);
      EXPECT_TRUE(ledger.Reconcile()) << ledger.failure;
      EXPECT_EQ(ledger.Pending(), 0u);
      DeleteKestrel(encoder);
      EXPECT_EQ(fakemfx::OpenSessions(), 0);
    }
  }
}

// A video-memory surface that cannot be mapped while running: the frame is
// not taken (1), nothing is submitted, and the next frame goes through once
// the surface maps again.
TEST(VideoMemoryMap, AFailedMapSkipsTheFrameOnly) {
  fakemfx::Reset();
  d3dstandin::Reset();
  const unsigned live = d3dstandin::LiveObjects();
  CKestrel* encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  FrameLedger ledger(64, 1 << 20);
  FrameFormat format = {KestrelInputFormatYUY2, kWidth, kHeight, 4, 3, 2500};
  ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
  const int32_t video = H264IOPatternVideoMemory;
  ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &video), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  ledger.Attach(encoder);
  ASSERT_EQ(encoder->Start(), S_OK);
  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
  const int32_t bytes = static_cast<int32_t>(frame.size());
  for (d3dstandin::Call call : {d3dstandin::Call::LockRect, d3dstandin::Call::GetDesc}) {
    const int submitted = fakemfx::Calls(Fn::EncodeFrameAsync);
    d3dstandin::FailCall(call);
    EXPECT_EQ(encoder->EncodeFrame(frame.data(), nullptr, bytes, ledger.NextStamp(), 1), KESTREL_NOT_DONE);
    EXPECT_EQ(fakemfx::Calls(Fn::EncodeFrameAsync), submitted);
    d3dstandin::Reset();
    const int64_t stamp = ledger.NextStamp();
    ASSERT_EQ(encoder->EncodeFrame(frame.data(), nullptr, bytes, stamp, 2), S_OK);
    ledger.Accepted(stamp, 2, false);
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
  }
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_TRUE(ledger.Reconcile()) << ledger.failure;
  EXPECT_EQ(ledger.Pending(), 0u);
  DeleteKestrel(encoder);
  EXPECT_EQ(d3dstandin::LiveObjects(), live);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
}

// The open table runs on video memory, where every step exists.
INSTANTIATE_TEST_SUITE_P(Video, OpenFailure, ::testing::Values(H264IOPatternVideoMemory));

}  // namespace

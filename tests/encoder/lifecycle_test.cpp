// Construction, the running state and the input format, over the scripted
// video API.
#include "tests/support/fake_fixture.h"

namespace {

using LifecycleTest = FakeEncoderTest;

TEST_F(LifecycleTest, FactoryGivesAnEncoderOnlyForKindZero) {
  EXPECT_EQ(CreateKestrel(1, 0), nullptr);
  EXPECT_EQ(CreateKestrel(-1, 0), nullptr);
  DeleteKestrel(nullptr);

  // The codec selector decides the codec every later set-up runs with.
  for (int32_t selector : {0, 5}) {
    // The result of Start is not checked, because the codec is read from the parameters of the
    // surface query. That record holds the latest query, so it has to be read after this object's
    // Start and before the next object is made. The object is deleted while local, whose callbacks
    // it was given, still exists.
    CKestrel* object = CreateKestrel(0, selector);
    ASSERT_NE(object, nullptr);
    TestHost local;
    local.Attach(object);
    object->Start();
    EXPECT_EQ(fakemfx::LastQueryIOSurfParam().mfx.CodecId, selector == 0 ? mfxU32(MFX_CODEC_AVC) : 0u);
    DeleteKestrel(object);
  }
}

TEST_F(LifecycleTest, FreshObjectProbesAndLeavesNoSessionOpen) {
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  // Construction opens sessions to find out what the machine offers, but none may outlive it; the
  // pipeline's session waits for Start.
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
  EXPECT_EQ(fakemfx::LastInitImpl(), mfxIMPL(MFX_IMPL_SOFTWARE)) << "the trial initialisation runs last";

  int32_t first = 0, second = 0;
  EXPECT_EQ(encoder->GetInfo(&first, &second), S_OK);
  EXPECT_EQ(first, 360000);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(encoder->GetInfo(nullptr, &second), E_POINTER);

  int32_t value = 0;
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &value), S_OK);
  EXPECT_EQ(value, 320);
  EXPECT_EQ(encoder->GetProperty(&H264PropHeight, &value), S_OK);
  EXPECT_EQ(value, 240);
  EXPECT_EQ(encoder->GetProperty(&H264PropHardwareAvailable, &value), S_OK);
  EXPECT_EQ(value, 0) << "the fake has no hardware";
  int32_t hardware = H264ImplementHardware;
  // Forcing hardware is refused at the setter when none was detected, so a later Start never meets
  // that combination. The null value on the next line gets E_POINTER instead, although this
  // property would refuse hardware here.
  EXPECT_EQ(encoder->SetProperty(&H264PropImplement, &hardware), E_INVALIDARG);
  EXPECT_EQ(encoder->SetProperty(&H264PropImplement, nullptr), E_POINTER);
  EXPECT_EQ(encoder->GetPropertyDefault(&H264PropBFrames, &value), S_OK);
  EXPECT_EQ(value, 2);

  // Not started: every frame call answers "not initialised", null frame too.
  std::vector<uint8_t> data(kFrameBytes);
  EXPECT_EQ(encoder->EncodeFrame(data.data(), nullptr, kFrameBytes, 0, 0), KESTREL_ERR_NOT_INITIALIZED);
  EXPECT_EQ(encoder->EncodeFrame(nullptr, nullptr, 0, 0, 0), KESTREL_ERR_NOT_INITIALIZED);
  // Flush on a stopped encoder answers differently from EncodeFrame: not done, rather than not
  // initialised.
  EXPECT_EQ(encoder->Flush(), KESTREL_NOT_DONE);
}

TEST_F(LifecycleTest, HardwareIsDetectedOnlyWhereItsEncoderTakesAnOrdinaryStream) {
  // A hardware runtime without its GPU opens sessions whose encoder refuses
  // everything: the session alone is no proof.
  const struct {
    bool sessionOpens;
    mfxStatus sessionStatus;
    mfxStatus queryStatus;
    // Hardware counts as present when the session opens with exactly MFX_ERR_NONE and the query
    // returns no error. A warning is judged differently in the two places: from the query it still
    // gives 1, from the session it gives 0.
    int32_t expected;
  } cases[] = {
      {false, MFX_ERR_NONE, MFX_ERR_NONE, 0},
      {true, MFX_ERR_NONE, MFX_ERR_NONE, 1},
      {true, MFX_ERR_NONE, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 1},
      {true, MFX_ERR_NONE, MFX_ERR_UNSUPPORTED, 0},
      {true, MFX_ERR_NONE, MFX_ERR_INVALID_VIDEO_PARAM, 0},
      {true, MFX_WRN_PARTIAL_ACCELERATION, MFX_ERR_NONE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sessionOpens << " " << c.sessionStatus << " " << c.queryStatus);
    // Reset has to come before the scripting. It also starts the logs afresh, which is what lets
    // at(0) below mean this object's first initialisation.
    fakemfx::Reset();
    fakemfx::SetHardwareAvailable(c.sessionOpens);
    fakemfx::Script(fakemfx::Fn::Init, {c.sessionStatus});
    fakemfx::Script(fakemfx::Fn::EncodeQuery, {c.queryStatus});
    CKestrel* object = CreateKestrel(0, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(fakemfx::InitLog().at(0), mfxIMPL(MFX_IMPL_HARDWARE));
    // The count is compared with a bool, so it must be 1 or 0. It covers the whole construction:
    // in the last case the session opens with a warning, no query follows, and the expected count
    // is 0.
    EXPECT_EQ(fakemfx::Calls(fakemfx::Fn::EncodeQuery), c.sessionOpens && c.sessionStatus == MFX_ERR_NONE);
    EXPECT_EQ(fakemfx::OpenSessions(), 0) << "the probe closes its session";

    int32_t value = -1;
    EXPECT_EQ(object->GetProperty(&H264PropHardwareAvailable, &value), S_OK);
    EXPECT_EQ(value, c.expected);
    int32_t hardware = H264ImplementHardware;
    EXPECT_EQ(object->SetProperty(&H264PropImplement, &hardware), c.expected ? S_OK : E_INVALIDARG);
    // Detection is a finding about the machine and not a setting, so restoring the defaults must
    // not clear it.
    EXPECT_EQ(object->ResetProperties(), S_OK);
    EXPECT_EQ(object->GetProperty(&H264PropHardwareAvailable, &value), S_OK);
    EXPECT_EQ(value, c.expected) << "after a reset too";
    DeleteKestrel(object);
  }
}

TEST_F(LifecycleTest, AutomaticOpensSoftwareUnlessHardwareWasDetected) {
  // The combination of no hardware with forced hardware is absent because SetProperty refuses it.
  // Automatic maps to MFX_IMPL_AUTO when hardware was detected and to plain software otherwise; a
  // forced choice is passed on as it is.
  const struct {
    bool hardware;
    int32_t implement;
    mfxIMPL opened;
  } cases[] = {
      {false, H264ImplementAuto, MFX_IMPL_SOFTWARE},    {false, H264ImplementSoftware, MFX_IMPL_SOFTWARE},
      {true, H264ImplementAuto, MFX_IMPL_AUTO},         {true, H264ImplementSoftware, MFX_IMPL_SOFTWARE},
      {true, H264ImplementHardware, MFX_IMPL_HARDWARE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hardware << " " << c.implement);
    fakemfx::Reset();
    fakemfx::SetHardwareAvailable(c.hardware);
    CKestrel* object = CreateKestrel(0, 0);
    ASSERT_NE(object, nullptr);
    TestHost local;
    local.Attach(object);
    int32_t implement = c.implement;
    ASSERT_EQ(object->SetProperty(&H264PropImplement, &implement), S_OK);
    ASSERT_EQ(object->CommitProperties(), S_OK);
    // Taken after the commit, since preparing the parameters there opens a trial session of its
    // own. Index before is then the first session that Start opens.
    const size_t before = fakemfx::InitLog().size();
    ASSERT_EQ(object->Start(), S_OK);
    // The pipeline's session comes first; the trial initialisation follows.
    EXPECT_EQ(fakemfx::InitLog().at(before), c.opened);
    DeleteKestrel(object);
  }
}

// Position of the first call of fn at or after `from` in the log, or -1.
int Find(const std::vector<fakemfx::Fn>& log, fakemfx::Fn fn, size_t from = 0) {
  for (size_t i = from; i < log.size(); ++i)
    if (log[i] == fn) return static_cast<int>(i);
  // A missing call sorts before every real position, so a comparison that has this position on its
  // left needs a check that the call was found.
  return -1;
}

TEST_F(LifecycleTest, HardwareSessionsRunOnAVaDisplayOfTheProbedNode) {
  using fakemfx::Fn;
  fakemfx::SetHardwareAvailable(true);
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  // The probe: display, session, handle, query; then the session closes
  // before its display does.
  std::vector<Fn> log = fakemfx::CallLog();
  const int open = Find(log, Fn::VaOpenDisplay);
  // This one check carries the chain below: once open is known to be a real position, each later
  // call has to be greater than a found one, so a missing Init, SetHandle or EncodeQuery fails its
  // comparison with -1.
  ASSERT_GE(open, 0);
  EXPECT_LT(open, Find(log, Fn::Init));
  EXPECT_LT(Find(log, Fn::Init), Find(log, Fn::SetHandle));
  EXPECT_LT(Find(log, Fn::SetHandle), Find(log, Fn::EncodeQuery));
  EXPECT_LT(Find(log, Fn::Close), Find(log, Fn::VaCloseDisplay));
  EXPECT_EQ(fakemfx::LastVaNode(), fakemfx::kFakeRenderNode);
  EXPECT_EQ(fakemfx::LastHandleType(), MFX_HANDLE_VA_DISPLAY);
  EXPECT_EQ(fakemfx::LastHandle(), fakemfx::LastVaDisplay());
  EXPECT_EQ(fakemfx::OpenVaDisplays(), 0);

  // The pipeline, hardware forced and chosen automatically: the display is
  // set before the encoder is asked anything, and closed after the session.
  for (int32_t implement : {H264ImplementHardware, H264ImplementAuto}) {
    SCOPED_TRACE(implement);
    ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &implement), S_OK);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    host.Attach(encoder);
    // The log keeps growing across the probe and both rounds, so searches start here to skip the
    // calls of earlier set-ups.
    const size_t before = fakemfx::CallLog().size();
    ASSERT_EQ(encoder->Start(), S_OK);
    EXPECT_EQ(fakemfx::OpenVaDisplays(), 1);
    EXPECT_EQ(fakemfx::LastHandleType(), MFX_HANDLE_VA_DISPLAY);
    EXPECT_EQ(fakemfx::LastHandle(), fakemfx::LastVaDisplay());
    log = fakemfx::CallLog();
    const int handle = Find(log, Fn::SetHandle, before);
    ASSERT_GE(handle, 0);
    // The order is the reverse of the probe's: the pipeline opens its session first and its
    // display second. What matters in both is that the handle is set before the encoder is used.
    EXPECT_LT(Find(log, Fn::Init, before), Find(log, Fn::VaOpenDisplay, before));
    EXPECT_LT(handle, Find(log, Fn::EncodeQueryIOSurf, before));
    EXPECT_LT(handle, Find(log, Fn::EncodeInit, before));
    // Searching from here finds the closing calls made by Stop, not those of the probe or an
    // earlier round. The session goes first because it works on the display through the handle it
    // was given.
    const size_t running = log.size();
    ASSERT_EQ(encoder->Stop(), S_OK);
    log = fakemfx::CallLog();
    EXPECT_LT(Find(log, Fn::Close, running), Find(log, Fn::VaCloseDisplay, running));
    EXPECT_EQ(fakemfx::OpenVaDisplays(), 0);
  }

  // A software session needs none.
  int32_t software = H264ImplementSoftware;
  ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &software), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  // The count is read after the commit, so the comparison covers Start alone.
  const int opened = fakemfx::Calls(Fn::VaOpenDisplay);
  ASSERT_EQ(encoder->Start(), S_OK);
  EXPECT_EQ(fakemfx::Calls(Fn::VaOpenDisplay), opened);
}

TEST_F(LifecycleTest, NoDisplayMeansNoHardware) {
  using fakemfx::Fn;
  // The probe: no hardware session is even tried.
  fakemfx::SetHardwareAvailable(true);
  fakemfx::Script(Fn::VaOpenDisplay, {MFX_ERR_DEVICE_FAILED});
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  int32_t value = -1;
  EXPECT_EQ(encoder->GetProperty(&H264PropHardwareAvailable, &value), S_OK);
  EXPECT_EQ(value, 0);
  // Checked before the second object is built, because that object's probe does get its display
  // and tries a hardware session.
  for (mfxIMPL impl : fakemfx::InitLog()) EXPECT_NE(impl, mfxIMPL(MFX_IMPL_HARDWARE));
  DeleteKestrel(encoder);

  // The pipeline: a node gone since the probe fails the start, traced, and
  // leaves nothing open.
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  int32_t hardware = H264ImplementHardware;
  ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &hardware), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  host.Attach(encoder);
  // Scripted after construction and commit so that the display opened by Start is the one that
  // fails. Its status comes back from Start unchanged.
  fakemfx::Script(Fn::VaOpenDisplay, {MFX_ERR_DEVICE_FAILED});
  trace.Take();
  const size_t before = fakemfx::CallLog().size();
  EXPECT_EQ(encoder->Start(), MFX_ERR_DEVICE_FAILED);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kOpenHardwareDevice}));
  EXPECT_EQ(Find(fakemfx::CallLog(), Fn::EncodeInit, before), -1)
      << "the encoder is never asked without its display";
  EXPECT_EQ(encoder->Stop(), S_OK);
  EXPECT_EQ(fakemfx::OpenVaDisplays(), 0);
}

TEST_F(LifecycleTest, StartOpensOnceAndStopClosesEverything) {
  StartEncoder();
  // Start also runs a trial initialisation, but that session is closed again; the one left is the
  // pipeline's.
  EXPECT_EQ(fakemfx::OpenSessions(), 1);
  const int inits = fakemfx::Calls(fakemfx::Fn::Init);
  EXPECT_EQ(encoder->Start(), S_OK);
  EXPECT_EQ(fakemfx::Calls(fakemfx::Fn::Init), inits) << "a second Start opens nothing";

  EXPECT_EQ(encoder->Stop(), S_OK);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
  EXPECT_EQ(encoder->Stop(), S_OK);
  // Stop takes the object back to the state before its first Start, so frames get the
  // not-initialised answer again.
  EXPECT_EQ(Encode(0, 0), KESTREL_ERR_NOT_INITIALIZED);

  // Start again: a new session and pipeline, frames flow again.
  EXPECT_EQ(encoder->Start(), S_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Encode(i, i), S_OK);
  // Three frames are fewer than the tasks in the pool, so nothing has been delivered yet; Flush is
  // what brings them out.
  EXPECT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(host.outputs.size(), 3u);
}

TEST_F(LifecycleTest, StartWithoutCallbacksFailsAndStaysRunningUntilStop) {
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
  ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
  // Empties the trace so that the comparison below holds the points of this Start alone. They are
  // listed from the innermost failing step outwards.
  trace.Take();
  EXPECT_EQ(encoder->Start(), KESTREL_ERR_NULL_PTR);
  EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kResetTaskPoolPrepare, TracePoint::kOpenResetEncoder}));
  // The running mark is set even though the opening failed. A second Start sees the mark and
  // returns success without trying again; Stop has to clear it first.
  EXPECT_EQ(encoder->Start(), S_OK) << "still marked running";

  // Broken but running: frames are refused without a crash.
  std::vector<uint8_t> data = MakeFrame(KestrelInputFormatYUY2, kWidth, kHeight, 0);
  EXPECT_EQ(encoder->EncodeFrame(data.data(), nullptr, kFrameBytes, 0, 0), KESTREL_NOT_DONE);
  EXPECT_EQ(encoder->Stop(), S_OK);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
}

TEST_F(LifecycleTest, InputFormatLimits) {
  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  // Each side must lie between 8 and 3008, and the area is limited as well: 3000 x 2400 = 7200000
  // passes while 3008 x 2400 = 7219200 fails with both sides in range. The negative pair has a
  // positive product of 76800, so the sides need their own check. A frame rate may be negative,
  // but not above 17200.
  struct Case {
    FrameFormat format;
    HRESULT expected;
  } cases[] = {
      {MakeFormat(KestrelInputFormatYUY2, 8, 8), S_OK},
      {MakeFormat(KestrelInputFormatYUY2, 7, 8), E_FAIL},
      {MakeFormat(KestrelInputFormatYUY2, 8, 7), E_FAIL},
      {MakeFormat(KestrelInputFormatNV12, 3008, 2392), S_OK},
      {MakeFormat(KestrelInputFormatYUY2, 3009, 8), E_FAIL},
      {MakeFormat(KestrelInputFormatYUY2, 8, 3009), E_FAIL},
      {MakeFormat(KestrelInputFormatYUY2, 3000, 2400), S_OK},
      {MakeFormat(KestrelInputFormatYUY2, 3008, 2400), E_FAIL},
      {MakeFormat(2, 320, 240), E_FAIL},
      {MakeFormat(-1, 320, 240), E_FAIL},
      {MakeFormat(KestrelInputFormatYUY2, 320, 240, 17200), S_OK},
      {MakeFormat(KestrelInputFormatYUY2, 320, 240, 17201), E_FAIL},
      {MakeFormat(KestrelInputFormatYUY2, 320, 240, -5), S_OK},
      {MakeFormat(KestrelInputFormatYUY2, -320, -240), E_FAIL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoder->SetInputFormat(&c.format), c.expected)
        << c.format.inputFormat << " " << c.format.width << "x" << c.format.height << " @"
        << c.format.frameRate;
  }
  EXPECT_EQ(encoder->SetInputFormat(nullptr), E_POINTER);

  // A refused format keeps the settings of the last accepted one.
  FrameFormat good = MakeFormat(KestrelInputFormatYUY2, 640, 480);
  FrameFormat bad = MakeFormat(KestrelInputFormatYUY2, 7, 480);
  // The accepted size differs from the default width of 320, so reading 640 afterwards shows that
  // the refusal neither stored its 7 nor fell back to the defaults.
  ASSERT_EQ(encoder->SetInputFormat(&good), S_OK);
  ASSERT_EQ(encoder->SetInputFormat(&bad), E_FAIL);
  int32_t width = 0;
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(fakemfx::OpenSessions(), 0) << "an accepted format while idle opens nothing that stays";
}

TEST_F(LifecycleTest, RefusedFormatBlocksFramesUntilOneIsAccepted) {
  StartEncoder();
  FrameFormat bad = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight, 17201);
  EXPECT_EQ(encoder->SetInputFormat(&bad), E_FAIL);
  // The frame has the right length and the old settings are still in place, yet it is refused: a
  // refused format marks the input as unusable until another one is accepted. Sending the same
  // format as before is enough to lift that.
  EXPECT_EQ(Encode(0, 0), E_FAIL);
  FrameFormat good = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
  EXPECT_EQ(encoder->SetInputFormat(&good), S_OK);
  EXPECT_EQ(Encode(1, 1), S_OK);
}

TEST_F(LifecycleTest, DestroyingARunningObjectClosesEverythingSilently) {
  StartEncoder();
  // The first frame stays inside the encoder and later ones wait in tasks, so the object is
  // destroyed with work at both stages.
  fakemfx::Script(fakemfx::Fn::EncodeFrameAsync, {MFX_ERR_MORE_DATA});
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  const size_t delivered = host.outputs.size();
  // Both counts are taken before the deletion: the destructor must drop the pending frames without
  // asking the host for a buffer or calling its output, unlike the rebuilds, which drain.
  const int requests = host.bufferRequests;
  DeleteKestrel(encoder);
  // The fixture's pointer must not be left pointing at the deleted object; DeleteKestrel accepts
  // null.
  encoder = nullptr;
  EXPECT_EQ(host.outputs.size(), delivered);
  EXPECT_EQ(host.bufferRequests, requests);
  EXPECT_EQ(fakemfx::OpenSessions(), 0);
  EXPECT_EQ(fakemfx::BufferedFrames(), 0);
}

TEST_F(LifecycleTest, CallbacksChangedWhileRunningWaitForTheNextOpen) {
  StartEncoder();
  TestHost other;
  // The pipeline keeps the callbacks it was opened with. Attaching another host changes what the
  // next opening will use, so these three frames still go to the first one.
  other.Attach(encoder);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Encode(i, i), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(host.outputs.size(), 3u);
  EXPECT_TRUE(other.outputs.empty());

  // Even cleared callbacks are harmless until the pipeline opens again.
  encoder->SetBufferCallback(nullptr, nullptr);
  encoder->SetOutputCallback(nullptr, nullptr);
  ASSERT_EQ(Encode(3, 3), S_OK);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(host.outputs.size(), 4u);
  EXPECT_EQ(encoder->Stop(), S_OK);
  trace.Take();
  // The cleared callbacks take effect here, because Start builds a new pipeline and reads them
  // again.
  EXPECT_EQ(encoder->Start(), KESTREL_ERR_NULL_PTR);
  trace.Take();
}

}  // namespace

namespace {

using ReopenTest = FakeEncoderTest;

// The settings are in force, but the call says that the pipeline did not
// open, as Start would.
TEST_F(ReopenTest, FailedReopenIsReportedAndLeavesTheEncoderRunningBroken) {
  StartEncoder();
  ASSERT_EQ(Encode(0, 0), S_OK);
  // Both rebuild paths: a commit and an input format accepted while running.
  for (int path = 0; path < 2; ++path) {
    SCOPED_TRACE(path);
    // A commit prepares the parameters (a trial session) before it opens the
    // pipeline; an input format opens the pipeline straight away.
    if (path == 0) {
      // The answers are used in order: the first lets the trial session succeed, the second fails
      // the pipeline's. Both are spent by this commit, so the Start at the end of the round
      // succeeds.
      fakemfx::Script(fakemfx::Fn::Init, {MFX_ERR_NONE, MFX_ERR_DEVICE_FAILED});
    } else {
      fakemfx::Script(fakemfx::Fn::Init, {MFX_ERR_DEVICE_FAILED});
    }
    trace.Take();
    if (path == 0) {
      EXPECT_EQ(encoder->CommitProperties(), MFX_ERR_DEVICE_FAILED);
    } else {
      FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
      EXPECT_EQ(encoder->SetInputFormat(&format), MFX_ERR_DEVICE_FAILED);
    }
    EXPECT_EQ(trace.Take(), (TracePoints{TracePoint::kOpenSessionInit}));
    // With no session the answer is not initialised, whereas a pipeline that failed for want of
    // callbacks answers not done.
    EXPECT_EQ(Encode(1, 1), KESTREL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(encoder->Start(), S_OK) << "still running";
    // Still zero after the Start above, which shows that it returned early on the running mark and
    // did not retry. Stop followed by Start is the way to recover.
    EXPECT_EQ(fakemfx::OpenSessions(), 0);
    EXPECT_EQ(encoder->Stop(), S_OK);
    ASSERT_EQ(encoder->Start(), S_OK);
    // The stamp tells the rounds apart: 2 after the failed commit, 3 after the failed format.
    // Frame 1 is refused in both rounds and must not appear in the final list.
    ASSERT_EQ(Encode(2 + path, 2 + path), S_OK);
  }
  ASSERT_EQ(encoder->Flush(), S_OK);
  // Each rebuild drained what was in flight before it.
  EXPECT_EQ(DeliveredStamps(), (std::vector<int64_t>{0, 2, 3}));
}

}  // namespace

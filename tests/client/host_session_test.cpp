// HostSession against a scripted stand-in of the library: what it tells the
// library in which order for each set-up (one table of cases), the frames
// offered again and drained, and the changes while running. The stand-in
// stores what it is given and, where the script says, raises the target to
// a floor, refuses a value or a format, or answers "not done".
#include "client/host_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stand_in_kestrel.h"

namespace kestrel_client {
namespace {

// The defaults describe a library that takes whatever it is told, so a test or case names only the
// fields in which its library differs.
struct Script {
  int32_t floorKbps = 0;         // the commit raises the target to it, the maximum to the target
  const GUID* refuse = nullptr;  // SetProperty of this key answers E_INVALIDARG
  HRESULT formatStatus = S_OK;   // SetInputFormat's answer
  int notDone = 0;               // EncodeFrame answers "not done" this many times first
  uint32_t drainOnFormat = 0;    // SetInputFormat delivers a frame of this many bytes first
};

// What the stand-in was told, one call a line ("set targetKbps 2765").
std::vector<std::string> calls;
Script script;
// Counts offers, not frames: an offer answered "not done" counts as well.
int encodeCalls = 0;

class ScriptedKestrel : public kestrel_test::StandInKestrel {
 public:
  // The order matters here: the call is noted, the old frames drain, and only then may the format
  // be refused. A refused format therefore shows up in calls but leaves the stored width and
  // height alone.
  HRESULT SetInputFormat(const FrameFormat* f) override {
    calls.push_back("format " + std::to_string(f->width) + "x" + std::to_string(f->height));
    // A running encoder drains into the host's buffer as the format goes in.
    if (script.drainOnFormat && bufferFn) {
      uint8_t* bytes = nullptr;
      bufferFn(bufferContext, &bytes);
      // Nothing is written through bytes; only the length is claimed. A test can thus report more
      // than the buffer holds without touching memory past its end. Both callbacks must be
      // registered by now, as only bufferFn is checked.
      outputFn(outputContext, bytes, nullptr, script.drainOnFormat, 0, 0);
    }
    if (script.formatStatus != S_OK) return script.formatStatus;
    stored[FindProperty(&H264PropWidth)] = f->width;
    stored[FindProperty(&H264PropHeight)] = f->height;
    return StandInKestrel::SetInputFormat(f);
  }
  // Expects a key from the property table. The call is noted before it can be refused, so an
  // expected list includes the refused set as its own line, while stored keeps what was there and
  // GetProperty goes on answering the previous value.
  HRESULT SetProperty(const GUID* key, const int32_t* value) override {
    const PropertyRow* row = FindProperty(key);
    calls.push_back(std::string("set ") + row->fieldName + " " + std::to_string(*value));
    // Compares rows rather than GUID pointers, so a key held as a copy at another address is
    // refused too.
    if (script.refuse && FindProperty(script.refuse) == row) return E_INVALIDARG;
    stored[row] = *value;
    return S_OK;
  }
  HRESULT GetProperty(const GUID* key, int32_t* value) override {
    const PropertyRow* row = FindProperty(key);
    if (!row) return E_INVALIDARG;
    *value = stored.count(row) ? stored[row] : row->defaultValue;
    return S_OK;
  }
  // With a floor of 450, a target of 100 and a maximum of 150 both become 450. If the host then
  // sets the maximum to 675, the second commit changes nothing: the target is no longer below the
  // floor, nor the maximum below the target.
  HRESULT CommitProperties() override {
    calls.push_back("commit");
    const PropertyRow* target = FindProperty(&H264PropTargetKbps);
    const PropertyRow* maximum = FindProperty(&H264PropMaxKbps);
    int32_t t = 0, m = 0;
    (void)GetProperty(target->key, &t);
    (void)GetProperty(maximum->key, &m);
    // The chained assignment also updates t, so the next line compares the maximum with the raised
    // target and not with the one that was asked.
    if (t < script.floorKbps) stored[target] = t = script.floorKbps;
    if (m < t) stored[maximum] = t;
    return S_OK;
  }
  // Keeps its own copy for the drain in SetInputFormat and still passes the callback on, since the
  // base class needs it for the frames it delivers itself.
  HRESULT SetBufferCallback(void* context, BufferRequestCallback fn) override {
    bufferContext = context;
    bufferFn = fn;
    return StandInKestrel::SetBufferCallback(context, fn);
  }
  HRESULT SetOutputCallback(void* context, OutputCallback fn) override {
    outputContext = context;
    outputFn = fn;
    return StandInKestrel::SetOutputCallback(context, fn);
  }
  HRESULT Start() override {
    calls.push_back("start");
    return StandInKestrel::Start();
  }
  HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize, int64_t stamp,
                      int32_t value) override {
    ++encodeCalls;
    // The comma expression uses up one refusal and returns KESTREL_NOT_DONE. The base class does
    // not see the frame, so it is not held and cannot be delivered later. With notDone at 3, the
    // fourth offer is the first to get through.
    if (script.notDone > 0) return --script.notDone, KESTREL_NOT_DONE;
    return StandInKestrel::EncodeFrame(frame, newFormat, frameSize, stamp, value);
  }

 private:
  // Keyed by the row's address, which works because FindProperty returns the table's own element
  // for a key or any copy of it. The map belongs to the instance, so a newly created encoder
  // starts from the table's defaults.
  std::map<const PropertyRow*, int32_t> stored;
  void* bufferContext = nullptr;
  BufferRequestCallback bufferFn = nullptr;
  void* outputContext = nullptr;
  OutputCallback outputFn = nullptr;
};

CKestrel* CreateScripted(int32_t, int32_t) {
  return new ScriptedKestrel;
}

// The stand-in as a loaded library would give it.
struct StandInLibrary : KestrelLibrary {
  // Fills in the two entry points by hand instead of through LoadFirst, so these tests need no
  // library file.
  StandInLibrary() {
    create = &CreateScripted;
    destroy = &DeleteKestrel;
  }
};

// Keeps what the session delivers; stops taking after stopAfter frames.
struct Frames : FrameSink {
  // The frame is kept before the answer is worked out: with stopAfter at 1 the first frame is
  // stored and the answer is already false.
  bool TakeFrame(const CodedFrame& frame) override {
    got.push_back(frame);
    return static_cast<int>(got.size()) < stopAfter;
  }
  std::vector<CodedFrame> got;
  int stopAfter = 1 << 30;
};

// The frame rate counts hundredths: 3000 leads to the same 2765 kbps for 1280x720 that
// HostDefaultValue gives for 30/1, and 2997 is 29.97.
SessionFormat Picture(int32_t width, int32_t height, int32_t frameRate = 3000) {
  SessionFormat format;
  format.frame = {KestrelInputFormatNV12, width, height, 4, 3, frameRate};
  return format;
}

std::vector<Setting> Values(std::initializer_list<std::pair<const GUID*, int32_t>> values) {
  std::vector<Setting> out;
  for (const auto& [key, value] : values) out.push_back({FindProperty(key), value});
  return out;
}

class Session : public ::testing::Test {
 protected:
  // The three globals outlive a test, so they are put back here; otherwise one test's script or
  // calls would leak into the next.
  void SetUp() override {
    calls.clear();
    script = {};
    encodeCalls = 0;
  }
  int32_t InForce(const GUID& key) { return session.Value(*FindProperty(&key), -1); }

  // The order of these members matters: session is built from library and frames, so it must come
  // after them, which also means it is destroyed before them.
  StandInLibrary library;
  Frames frames;
  HostSession session{library, &frames};
};

// told is compared as a whole, so an extra, absent or misplaced call fails the case. A case that
// ends in Step::kSetting must also name script.refuse, because the test looks up the expected row
// from it.
struct ConfigureCase {
  const char* name;
  SessionFormat format;
  std::vector<std::pair<const GUID*, int32_t>> asked;
  Script script;
  OnRefusal onRefusal;
  Outcome outcome;
  Step step;
  std::vector<std::string> told;                           // the calls, in order
  std::vector<std::pair<const GUID*, int32_t>> afterward;  // read back
};

// The default rates here come to a tenth of a bit per pixel, rounded, and a maximum half as high
// again, rounded down: 1280 x 720 x 30 / 10 is 2764.8 kbit, so 2765 and 4147; 320x240 gives 230
// and 345. The target goes in before a maximum derived from it, but after a maximum that was
// asked, because that one caps it.
const ConfigureCase kConfigureCases[] = {
    {"RatesFollowThePictureAndReferencesTheSpeed",
     Picture(1280, 720),
     {},
     {},
     OnRefusal::kStop,
     Outcome::kDone,
     Step::kNone,
     {"format 1280x720", "set refFrames 0", "set targetKbps 2765", "set maxKbps 4147", "commit"},
     {{&H264PropTargetKbps, 2765}, {&H264PropMaxKbps, 4147}}},
    {"AMaximumAskedCapsTheTarget",
     Picture(1280, 720),
     {{&H264PropMaxKbps, 1000}},
     {},
     OnRefusal::kStop,
     Outcome::kDone,
     Step::kNone,
     {"format 1280x720", "set refFrames 0", "set maxKbps 1000", "set targetKbps 1000", "commit"},
     {{&H264PropTargetKbps, 1000}, {&H264PropMaxKbps, 1000}}},
    {"TheFloorMakesTheMaximumAgain",
     Picture(1280, 720, 2997),
     {{&H264PropTargetKbps, 100}},
     {.floorKbps = 450},
     OnRefusal::kStop,
     Outcome::kDone,
     Step::kNone,
     {"format 1280x720", "set refFrames 0", "set targetKbps 100", "set maxKbps 150", "commit",
      "set maxKbps 675", "commit"},
     {{&H264PropTargetKbps, 450}, {&H264PropMaxKbps, 675}}},
    {"AMaximumAskedIsNotMadeAgain",
     Picture(1280, 720, 2997),
     {{&H264PropTargetKbps, 100}, {&H264PropMaxKbps, 120}},
     {.floorKbps = 450},
     OnRefusal::kStop,
     Outcome::kDone,
     Step::kNone,
     {"format 1280x720", "set refFrames 0", "set maxKbps 120", "set targetKbps 100", "commit"},
     {{&H264PropTargetKbps, 450}, {&H264PropMaxKbps, 450}}},
    {"AskedValuesGoInInTableOrder",
     Picture(320, 240),
     {{&H264PropRefFrames, 4}, {&H264PropBFrames, 3}, {&H264PropGopSize, 12}},
     {},
     OnRefusal::kStop,
     Outcome::kDone,
     Step::kNone,
     {"format 320x240", "set gopSize 12", "set bFrames 3", "set refFrames 4", "set targetKbps 230",
      "set maxKbps 345", "commit"},
     {{&H264PropRefFrames, 4}}},
    {"ARefusedValueEndsTheSetUp",
     Picture(320, 240),
     {{&H264PropGopSize, 12}, {&H264PropBFrames, 3}},
     {.refuse = &H264PropBFrames},
     OnRefusal::kStop,
     Outcome::kRefused,
     Step::kSetting,
     {"format 320x240", "set gopSize 12", "set bFrames 3"},
     {{&H264PropBFrames, 2}}},
    {"ARefusedValueCanBeLeftAsItWas",
     Picture(320, 240),
     {{&H264PropGopSize, 12}, {&H264PropBFrames, 3}},
     {.refuse = &H264PropBFrames},
     OnRefusal::kKeepPrevious,
     Outcome::kDone,
     Step::kNone,
     {"format 320x240", "set gopSize 12", "set bFrames 3", "set refFrames 0", "set targetKbps 230",
      "set maxKbps 345", "commit"},
     {{&H264PropBFrames, 2}}},
    {"ARefusedFormatSetsNothing",
     Picture(320, 240),
     {{&H264PropGopSize, 12}},
     {.formatStatus = E_FAIL},
     OnRefusal::kStop,
     Outcome::kRefused,
     Step::kFormat,
     {"format 320x240"},
     {{&H264PropGopSize, 30}}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfigureCase. Without it a failure would print the case as raw bytes.
void PrintTo(const ConfigureCase& c, std::ostream* os) {
  *os << c.name;
}

class Configure : public Session, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(Configure, TellsTheLibraryInTheCallingOrder) {
  const ConfigureCase& c = GetParam();
  // Must come after SetUp, which clears the script, and before Configure, whose first library call
  // already reads it.
  script = c.script;
  std::vector<Setting> asked;
  for (const auto& [key, value] : c.asked) asked.push_back({FindProperty(key), value});
  const SessionStatus status = session.Configure(c.format, asked, c.onRefusal);
  EXPECT_EQ(status.outcome, c.outcome);
  EXPECT_EQ(status.step, c.step);
  EXPECT_EQ(calls, c.told);
  for (const auto& [key, value] : c.afterward) EXPECT_EQ(InForce(*key), value) << FindProperty(key)->name;
  // The values below are fixed, not taken from the case: a new case ending here needs a GOP size
  // of 12. That 12 rather than the default is reported because the GOP size goes in ahead of the B
  // frames.
  if (c.step == Step::kSetting) {
    EXPECT_EQ(status.setting.row, FindProperty(script.refuse));
    EXPECT_EQ(status.status, E_INVALIDARG);
    EXPECT_EQ(status.gopSize, 12) << "the B frames are checked against the GOP size";
  }
  // Also fixed: a new kKeepPrevious case must have exactly one refusal, of the value 3.
  if (c.onRefusal == OnRefusal::kKeepPrevious) {
    ASSERT_EQ(session.Refusals().size(), 1u);
    EXPECT_EQ(session.Refusals()[0].setting.value, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(HostSession, Configure, ::testing::ValuesIn(kConfigureCases),
                         [](const ::testing::TestParamInfo<ConfigureCase>& i) {
                           // The name becomes part of the test's name, so GoogleTest requires it
                           // to be unique and made of letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST_F(Session, WhatTheCommitChangedIsWhatWasStoredAgainstWhatIsInForce) {
  script.floorKbps = 450;
  ASSERT_TRUE(session.Configure(Picture(1280, 720, 2997), Values({{&H264PropTargetKbps, 100}})).Ok());
  // Both start at 0, which neither expectation accepts, so a rate absent from Requested() fails
  // the test.
  int32_t target = 0, maximum = 0;
  for (const Setting& s : session.Requested()) {
    if (s.row == FindProperty(&H264PropTargetKbps)) target = s.value;
    if (s.row == FindProperty(&H264PropMaxKbps)) maximum = s.value;
  }
  EXPECT_EQ(target, 100) << "the floor is the library's change";
  EXPECT_EQ(maximum, 675) << "the maximum made again is the host's own";
}

TEST_F(Session, AFrameIsOfferedAgainWhileTheEncoderHasNoRoom) {
  ASSERT_TRUE(session.Configure(Picture(64, 64), {}).Ok());
  ASSERT_TRUE(session.Start().Ok());
  // NV12 takes one and a half bytes per pixel, 6144 here; two per pixel leave room to spare.
  const std::vector<uint8_t> frame(64 * 64 * 2);
  script.notDone = 3;
  EXPECT_EQ(session.Submit(frame.data(), 0, 0).outcome, Outcome::kDone);
  EXPECT_EQ(encodeCalls, 4);
  // Far more refusals than Submit makes offers, so the limit that ends the call is the session's
  // own.
  script.notDone = 100;
  encodeCalls = 0;
  const SessionStatus status = session.Submit(frame.data(), 1, 1);
  EXPECT_EQ(status.outcome, Outcome::kNotTaken);
  EXPECT_EQ(status.status, KESTREL_NOT_DONE);
  EXPECT_EQ(encodeCalls, 4) << "offered four times, then given up";
  EXPECT_EQ(session.Taken(), 1);
}

TEST_F(Session, ADrainBringsOutEveryFrameTakenInOrder) {
  ASSERT_TRUE(session.Configure(Picture(64, 64), {}).Ok());
  ASSERT_TRUE(session.Start().Ok());
  const std::vector<uint8_t> frame(64 * 64 * 2);
  // Stamps start at 100 so that a stamp mixed up with an index or a user value would show.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(session.Submit(frame.data(), 100 + i, i).outcome, Outcome::kDone);
  ASSERT_EQ(frames.got.size(), 4u) << "the stand-in delivers the frames held as the next comes in";
  EXPECT_EQ(frames.got[0].held, 1) << "the first frame was the only one inside";
  ASSERT_TRUE(session.Drain().Ok());
  ASSERT_EQ(frames.got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(frames.got[i].index, i);
    EXPECT_EQ(frames.got[i].timeStamp, 100 + i);
    EXPECT_EQ(frames.got[i].userValue, i);
  }
  EXPECT_EQ(session.Delivered(), session.Taken());
}

TEST_F(Session, AHostThatCannotTakeMoreEndsTheCallWithoutOfferingAgain) {
  ASSERT_TRUE(session.Configure(Picture(64, 64), {}).Ok());
  ASSERT_TRUE(session.Start().Ok());
  const std::vector<uint8_t> frame(64 * 64 * 2);
  // The first Submit still succeeds because its frame stays inside the encoder. The second pushes
  // that frame out, TakeFrame answers false, and the failure surfaces there.
  frames.stopAfter = 1;
  ASSERT_EQ(session.Submit(frame.data(), 0, 0).outcome, Outcome::kDone);
  script.notDone = 0;
  encodeCalls = 0;
  const SessionStatus status = session.Submit(frame.data(), 1, 1);
  EXPECT_EQ(status.outcome, Outcome::kFailed);
  EXPECT_EQ(status.step, Step::kHost);
  EXPECT_EQ(encodeCalls, 1);
  EXPECT_EQ(session.Submit(frame.data(), 2, 2).step, Step::kHost) << "it still cannot";
}

// The frames of the old picture drain into the buffer while the new one goes
// in: the buffer holds the larger picture before SetInputFormat, and a
// delivery beyond it is caught rather than written past its end.
TEST_F(Session, TheBufferHoldsTheLargerPictureWhileTheOldOneDrains) {
  ASSERT_TRUE(session.Configure(Picture(320, 240), {}).Ok());
  ASSERT_TRUE(session.Start().Ok());
  // Exactly fills a buffer sized for 640x480 while the session still runs at 320x240, so the
  // delivery fits only if the buffer grew before SetInputFormat was called.
  script.drainOnFormat = static_cast<uint32_t>(OutputCapacity(640, 480));
  EXPECT_TRUE(session.ChangeFormat(Picture(640, 480), {}).Ok());
  EXPECT_EQ(frames.got.size(), 1u);
  // Now the old picture is the larger one, and one byte more than its capacity must be caught even
  // though the new picture is smaller.
  script.drainOnFormat = static_cast<uint32_t>(OutputCapacity(640, 480)) + 1;
  const SessionStatus stray = session.ChangeFormat(Picture(320, 240), {});
  EXPECT_EQ(stray.step, Step::kDelivery);
  EXPECT_EQ(stray.length, script.drainOnFormat);
  EXPECT_EQ(frames.got.size(), 1u) << "not handed to the host";
}

TEST_F(Session, ANewPictureMakesItsDefaultsAgainWithOneCommit) {
  ASSERT_TRUE(session.Configure(Picture(320, 240), Values({{&H264PropGopSize, 12}})).Ok());
  ASSERT_TRUE(session.Start().Ok());
  calls.clear();
  // The GOP size is asked again with the same value and so is not set again; only the rates, which
  // follow the picture, are: 640 x 480 x 30 / 10 is 921.6 kbit, so 922, and 1383 above it.
  ASSERT_TRUE(session.ChangeFormat(Picture(640, 480), Values({{&H264PropGopSize, 12}})).Ok());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"format 640x480", "set targetKbps 922", "set maxKbps 1383", "commit"}));
  calls.clear();
  // The same picture again: nothing differs, no second reopen.
  ASSERT_TRUE(session.ChangeFormat(Picture(640, 480), Values({{&H264PropGopSize, 12}})).Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"format 640x480"}));
}

TEST_F(Session, NewRatesSetTheRatesAloneAndOnlyRates) {
  ASSERT_TRUE(
      session.Configure(Picture(320, 240), Values({{&H264PropBFrames, 1}, {&H264PropTargetKbps, 300}})).Ok());
  ASSERT_TRUE(session.Start().Ok());
  calls.clear();
  ASSERT_TRUE(session.ChangeRates(Values({{&H264PropTargetKbps, 500}})).Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"set targetKbps 500", "set maxKbps 750", "commit"}));
  calls.clear();
  // A rate left out goes back to its host default: the picture's.
  ASSERT_TRUE(session.ChangeRates({}).Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"set targetKbps 230", "set maxKbps 345", "commit"}));
  calls.clear();
  // The script refuses nothing here and no call arrives, so the E_INVALIDARG is the session's own
  // answer, given before the library is asked.
  const SessionStatus refused = session.ChangeRates(Values({{&H264PropGopSize, 10}}));
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.status, E_INVALIDARG);
  EXPECT_TRUE(calls.empty()) << "nothing changed";
}

TEST_F(Session, AKeyFrameIsTheLibrarysRequestOrACommitWhereItHasNone) {
  const std::vector<uint8_t> frame(64 * 64 * 2);
  // A library that takes the request: no commit, before or after a frame.
  ASSERT_TRUE(session.Configure(Picture(64, 64), {}).Ok());
  ASSERT_TRUE(session.Start().Ok());
  calls.clear();
  ASSERT_TRUE(session.RequestKeyFrame().Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"set keyFrameRequest 1"}));
  ASSERT_TRUE(session.Submit(frame.data(), 0, 0).Ok());
  calls.clear();
  ASSERT_TRUE(session.RequestKeyFrame().Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"set keyFrameRequest 1"}));
  // One of version 0.1, which refuses the key: a commit, once the pipeline
  // has taken a frame (its first frame is an IDR picture anyway).
  session.Stop();
  // Set between Stop and Start with no new Configure: the refusal applies from the next
  // SetProperty on. RequestKeyFrame still tries the key first and reports success although it is
  // refused.
  script.refuse = &H264PropKeyFrameRequest;
  ASSERT_TRUE(session.Start().Ok());
  calls.clear();
  ASSERT_TRUE(session.RequestKeyFrame().Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"set keyFrameRequest 1"}))
      << "the next frame opens with a key frame";
  ASSERT_TRUE(session.Submit(frame.data(), 0, 0).Ok());
  calls.clear();
  ASSERT_TRUE(session.RequestKeyFrame().Ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"set keyFrameRequest 1", "commit"}));
}

// Goes through the states in order: without an encoder, then configured but not started. Submit
// gives the same status in both, and a drain with no frame taken succeeds.
TEST_F(Session, AStartThatFailedIsStoppedAndNothingRunsBeforeAFormat) {
  const std::vector<uint8_t> frame(64 * 64 * 2);
  EXPECT_EQ(session.Start().step, Step::kStart) << "no encoder yet";
  EXPECT_EQ(session.Submit(frame.data(), 0, 0).status, KESTREL_ERR_NOT_INITIALIZED);
  ASSERT_TRUE(session.Configure(Picture(64, 64), {}).Ok());
  EXPECT_EQ(session.Submit(frame.data(), 0, 0).status, KESTREL_ERR_NOT_INITIALIZED) << "not started";
  EXPECT_TRUE(session.Drain().Ok());
}

}  // namespace
}  // namespace kestrel_client

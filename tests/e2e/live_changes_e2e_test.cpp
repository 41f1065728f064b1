// Changes while running that keep the stream going: a commit of new rates
// alone, which the running encoder takes in place, and a key frame asked for
// with H264PropKeyFrameRequest. Through the shared library, the real
// dispatcher, our runtime and libx264, checked with libavcodec.
#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "tests/support/e2e_support.h"
#include "tests/support/runtime_harness.h"

namespace {

constexpr int32_t kWidth = 320, kHeight = 240;
constexpr int32_t kFrameRate = 2500;  // 25 frames a second
constexpr int kFps = 25;
constexpr int kNalIdr = 5, kNalSps = 7, kNalPps = 8;

bool Has(const std::vector<uint8_t>& bytes, int nalType) {
  const std::vector<int> types = kestrel_test::NalTypes(bytes);
  return std::find(types.begin(), types.end(), nalType) != types.end();
}

// The sequence and picture parameter sets before the first slice of an IDR
// picture: a key frame a decoder can start at.
bool KeyFrameWithHeaders(const std::vector<uint8_t>& bytes) {
  const std::vector<int> types = kestrel_test::NalTypes(bytes);
  const auto slice = std::find(types.begin(), types.end(), kNalIdr);
  return slice != types.end() && std::find(types.begin(), slice, kNalSps) != slice &&
         std::find(types.begin(), slice, kNalPps) != slice;
}

// level_idc of the first sequence parameter set in a bitstream, 0 without one.
int LevelIdc(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 6 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == kNalSps) return b[i + 6];
  return 0;
}

// A host of one encoder, whose callbacks can call into it, knowing which
// frame its EncodeFrame is submitting.
class LiveHost : public TestHost {
 public:
  LiveHost() : TestHost(16 << 20), encoder(CreateKestrel(0, 0)) {}
  ~LiveHost() { DeleteKestrel(encoder); }
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  void Open(const std::vector<Property>& properties) {
    ASSERT_NE(encoder, nullptr);
    const FrameFormat format = MakeFormat(KestrelInputFormatNV12, kWidth, kHeight, kFrameRate);
    ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
    const int32_t software = H264ImplementSoftware;
    ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &software), S_OK);
    for (const Property& p : properties) ASSERT_EQ(encoder->SetProperty(p.key, &p.value), S_OK);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    Attach(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
  }
  HRESULT Submit(int i, int32_t declared = kWidth * kHeight * 2) {
    const std::vector<uint8_t> frame = MakeFrame(KestrelInputFormatNV12, kWidth, kHeight, i);
    submitting = i;
    const HRESULT result = encoder->EncodeFrame(frame.data(), nullptr, declared, StampOf(i), i);
    submitting = -1;
    if (result == S_OK) ++accepted;
    return result;
  }
  void Frames(int first, int count) {
    for (int i = first; i < first + count; ++i) ASSERT_EQ(Submit(i), S_OK) << "frame " << i;
  }
  void DrainAll() {
    for (size_t before = SIZE_MAX; outputs.size() != before;) {
      before = outputs.size();
      ASSERT_EQ(encoder->Flush(), S_OK);
    }
  }
  void Set(const GUID& key, int32_t value) { ASSERT_EQ(encoder->SetProperty(&key, &value), S_OK); }
  int32_t Get(const GUID& key) {
    int32_t value = -1;
    EXPECT_EQ(encoder->GetProperty(&key, &value), S_OK);
    return value;
  }
  const Delivered* Of(int userValue) const {
    for (const Delivered& d : outputs)
      if (d.userValue == userValue) return &d;
    return nullptr;
  }
  // Bits per second of the frames with values in [first, first + count).
  double Kbps(int first, int count) const {
    uint64_t bits = 0;
    for (const Delivered& d : outputs)
      if (d.userValue >= first && d.userValue < first + count) bits += d.bytes.size() * 8;
    return static_cast<double>(bits) * kFps / count / 1000.0;
  }

  CKestrel* encoder;
  int submitting = -1;  // the value of the frame EncodeFrame is taking, -1 outside it
  int accepted = 0;
};

// ---------------------------------------------------------------- rates

constexpr int32_t kGop = 30;
constexpr int kChange = 40;  // the first frame after the commit, inside a GOP

TEST(LiveRates, ACommitOfRatesAloneKeepsTheFramesInFlightTheSequenceAndTakesTheNewRate) {
  LiveHost host;
  host.Open({{&H264PropRCMode, H264RCModeCBR},
             {&H264PropTargetKbps, 2000},
             {&H264PropMaxKbps, 2000},
             {&H264PropGopSize, kGop},
             {&H264PropSearchMode, H264SearchModeBalanced}});
  host.Frames(0, kChange);
  const size_t deliveredBefore = host.outputs.size();
  ASSERT_LT(deliveredBefore, static_cast<size_t>(kChange)) << "no frame in flight at the commit";

  host.Set(H264PropTargetKbps, 500);
  host.Set(H264PropMaxKbps, 500);
  ASSERT_EQ(host.encoder->CommitProperties(), S_OK);
  EXPECT_EQ(host.outputs.size(), deliveredBefore) << "the commit drained the encoder";
  EXPECT_EQ(host.Get(H264PropTargetKbps), 500);

  host.Frames(kChange, 3 * kFps);
  ASSERT_NO_FATAL_FAILURE(host.DrainAll());
  const int total = kChange + 3 * kFps;
  // Every frame, the ones in flight at the commit included, came back once
  // with its own values and in decoding order (the stream decodes).
  const StreamRun stream = DecodeOutputs(host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, total);

  // Key frames, and parameter sets, where the GOP puts them and nowhere else.
  for (const Delivered& d : host.outputs) {
    const bool gopStart = d.userValue % kGop == 0;
    EXPECT_EQ(Has(d.bytes, kNalIdr), gopStart) << "frame " << d.userValue;
    EXPECT_EQ(Has(d.bytes, kNalSps) || Has(d.bytes, kNalPps), gopStart) << "frame " << d.userValue;
  }

  // CBR at the old rate before (frames long out of libx264: those it held
  // at the commit are coded at the new rate, which it takes for the next
  // frame it starts), near the new one after (measured: 1.0 of it over these
  // two seconds).
  const double before = host.Kbps(5, 10);
  const double after = host.Kbps(kChange, 2 * kFps);
  SCOPED_TRACE(testing::Message() << before << " kbit/s, then " << after);
  EXPECT_NEAR(before, 2000, 300);
  EXPECT_GT(after, 500 * 0.7);
  EXPECT_LT(after, 500 * 1.4);
}

TEST(LiveRates, RatesTheLevelCannotHoldRebuildWithNewParameterSets) {
  LiveHost host;
  host.Open({{&H264PropRCMode, H264RCModeCBR}, {&H264PropTargetKbps, 500}, {&H264PropMaxKbps, 500}});
  host.Frames(0, 20);
  ASSERT_LT(host.outputs.size(), 20u);
  host.Set(H264PropTargetKbps, 6000);
  host.Set(H264PropMaxKbps, 6000);
  ASSERT_EQ(host.encoder->CommitProperties(), S_OK);
  EXPECT_EQ(host.outputs.size(), 20u) << "the rebuild drains first";
  host.Frames(20, 10);
  ASSERT_NO_FATAL_FAILURE(host.DrainAll());
  const StreamRun stream = DecodeOutputs(host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, 30);
  ASSERT_NE(host.Of(0), nullptr);
  ASSERT_NE(host.Of(20), nullptr);
  EXPECT_TRUE(KeyFrameWithHeaders(host.Of(20)->bytes)) << "the new stream begins at the frame after";
  EXPECT_GT(LevelIdc(host.Of(20)->bytes), LevelIdc(host.Of(0)->bytes));
}

// ---------------------------------------------------------------- key frames

// A long GOP: the only key frames are the first and the ones asked for.
const std::vector<Property> kLongGop = {{&H264PropGopSize, 400}};

void ExpectKeyFramesExactlyAt(const LiveHost& host, int total, const std::set<int>& asked) {
  const StreamRun stream = DecodeOutputs(host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, total);
  for (const Delivered& d : host.outputs) {
    const bool key = d.userValue == 0 || asked.count(d.userValue);
    EXPECT_EQ(Has(d.bytes, kNalIdr), key) << "frame " << d.userValue;
    if (key) {
      EXPECT_TRUE(KeyFrameWithHeaders(d.bytes)) << "frame " << d.userValue;
    }
    EXPECT_EQ(stream.pictures[d.userValue].keyFrame, key) << "frame " << d.userValue;
  }
}

TEST(KeyFrameRequest, LandsOnTheNextFrameTakenWithBFramesAndFramesInFlight) {
  LiveHost host;
  host.Open(kLongGop);  // two B frames, the default
  const std::set<int> asked = {17, 23, 41, 42, 58};
  const int total = 70;
  for (int i = 0; i < total; ++i) {
    if (asked.count(i)) {
      ASSERT_GT(host.accepted, static_cast<int>(host.outputs.size())) << "nothing in flight at " << i;
      host.Set(H264PropKeyFrameRequest, 1);
      EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 1);
    }
    ASSERT_EQ(host.Submit(i), S_OK) << i;
    EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 0) << "frame " << i << " did not take it";
  }
  ASSERT_NO_FATAL_FAILURE(host.DrainAll());
  ExpectKeyFramesExactlyAt(host, total, asked);
}

enum class Callback { Output, BufferRequest };

class KeyFrameFromCallback : public ::testing::TestWithParam<Callback> {};

// Asked for from inside a callback that an EncodeFrame runs, the key frame
// is that call's own frame: the next one taken.
TEST_P(KeyFrameFromCallback, GoesToTheFrameOfTheCallThatRanIt) {
  LiveHost host;
  host.Open(kLongGop);
  int armedDuring = -1;
  std::function<void()> arm = [&] {
    if (armedDuring < 0 && host.submitting >= 30) {
      armedDuring = host.submitting;
      host.Set(H264PropKeyFrameRequest, 1);
    }
  };
  (GetParam() == Callback::Output ? host.onOutput : host.onBuffer) = arm;
  const int total = 50;
  host.Frames(0, total);
  host.onOutput = host.onBuffer = nullptr;
  ASSERT_GE(armedDuring, 30) << "no callback ran inside EncodeFrame";
  ASSERT_NO_FATAL_FAILURE(host.DrainAll());
  ExpectKeyFramesExactlyAt(host, total, {armedDuring});
}

INSTANTIATE_TEST_SUITE_P(Callbacks, KeyFrameFromCallback,
                         ::testing::Values(Callback::Output, Callback::BufferRequest),
                         [](const ::testing::TestParamInfo<Callback>& info) {
                           return info.param == Callback::Output ? "Output" : "BufferRequest";
                         });

enum class Refusal { WrongSize, NoHostBuffer };

class KeyFrameNotTaken : public ::testing::TestWithParam<Refusal> {};

// A frame the encoder did not take leaves the request for the one it takes.
TEST_P(KeyFrameNotTaken, LeavesTheRequestArmed) {
  LiveHost host;
  host.Open(kLongGop);
  host.Frames(0, 20);
  int next = 20;
  if (GetParam() == Refusal::NoHostBuffer) {
    // Every task full and no buffer to empty one into.
    host.refuseBuffer = true;
    while (host.Submit(next) == S_OK) ++next;
  }
  host.Set(H264PropKeyFrameRequest, 1);
  const HRESULT refused =
      GetParam() == Refusal::WrongSize ? host.Submit(next, kWidth * kHeight * 2 - 2) : host.Submit(next);
  EXPECT_EQ(refused, GetParam() == Refusal::WrongSize ? E_INVALIDARG : KESTREL_NOT_DONE);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 1);
  host.refuseBuffer = false;
  ASSERT_EQ(host.Submit(next), S_OK);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 0);
  host.Frames(next + 1, 10);
  ASSERT_NO_FATAL_FAILURE(host.DrainAll());
  ExpectKeyFramesExactlyAt(host, next + 11, {next});
}

INSTANTIATE_TEST_SUITE_P(Refusals, KeyFrameNotTaken,
                         ::testing::Values(Refusal::WrongSize, Refusal::NoHostBuffer),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return info.param == Refusal::WrongSize ? "WrongSize" : "NoHostBuffer";
                         });

TEST(KeyFrameRequest, CommitsStopAndStartKeepItAResetWithdrawsIt) {
  LiveHost host;
  host.Open(kLongGop);
  host.Frames(0, 10);
  host.Set(H264PropKeyFrameRequest, 1);
  host.Set(H264PropTargetKbps, 250);  // in place
  ASSERT_EQ(host.encoder->CommitProperties(), S_OK);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 1);
  ASSERT_EQ(host.Submit(10), S_OK);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 0);
  host.Frames(11, 5);
  ASSERT_NO_FATAL_FAILURE(host.DrainAll());
  ExpectKeyFramesExactlyAt(host, 16, {10});

  host.Set(H264PropKeyFrameRequest, 1);
  host.Set(H264PropGopSize, 300);  // a rebuild
  ASSERT_EQ(host.encoder->CommitProperties(), S_OK);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 1);
  ASSERT_EQ(host.encoder->Stop(), S_OK);
  ASSERT_EQ(host.encoder->Start(), S_OK);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 1);
  ASSERT_EQ(host.encoder->ResetProperties(), S_OK);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 0);
  host.Set(H264PropKeyFrameRequest, 1);
  host.Set(H264PropKeyFrameRequest, 0);
  EXPECT_EQ(host.Get(H264PropKeyFrameRequest), 0);
  int32_t value = 0;
  EXPECT_EQ(host.encoder->GetPropertyDefault(&H264PropKeyFrameRequest, &value), S_OK);
  EXPECT_EQ(value, 0);
  value = 2;
  EXPECT_EQ(host.encoder->SetProperty(&H264PropKeyFrameRequest, &value), E_INVALIDARG);
}

// A request armed and withdrawn before any frame leaves no trace in the
// stream: a host that never sets it gets the bytes it always got.
TEST(KeyFrameRequest, WithdrawnLeavesTheStreamAsItWas) {
  OneProcessor pinned;
  ASSERT_TRUE(pinned.Pinned());
  std::vector<uint8_t> streams[2];
  for (int run = 0; run < 2; ++run) {
    LiveHost host;
    host.Open({});
    if (run == 1) {
      host.Set(H264PropKeyFrameRequest, 1);
      host.Set(H264PropKeyFrameRequest, 0);
    }
    host.Frames(0, 20);
    ASSERT_NO_FATAL_FAILURE(host.DrainAll());
    for (const Delivered& d : host.outputs)
      streams[run].insert(streams[run].end(), d.bytes.begin(), d.bytes.end());
  }
  EXPECT_EQ(streams[0], streams[1]);
}

}  // namespace

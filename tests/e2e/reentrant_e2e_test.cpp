// A host that calls back into the encoder from inside its own callbacks, on
// the same thread: every operation, from the output callback and from the
// buffer request, in system and in video memory, while EncodeFrame or Flush
// delivers and while the drain before a rebuild (a commit, a reset, a format
// change, a frame with a new format) delivers. Through the shared library,
// the real dispatcher, our runtime and libx264; the host starts in NV12 or in
// YUY2 and switches to the other, and every host frame ends exactly at a
// guard page, so a read past its end faults, and AddressSanitizer watches
// every other access (a destruction that did not wait for the call under way
// included).
//
// Each nested call answers what the host contract says; afterwards the object
// still encodes (checked with a decoder) and every frame it accepted came
// back once, in order, unless the host itself dropped it with Stop.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/frame_ledger.h"
#include "tests/support/h264_decoder.h"

namespace {

// The host starts in one layout and switches to the other, at a larger size.
FrameFormat Small(int32_t layout) {
  return {layout, 64, 48, 4, 3, 2500};
}
FrameFormat Large(int32_t layout) {
  return {layout == KestrelInputFormatNV12 ? KestrelInputFormatYUY2 : KestrelInputFormatNV12,
          128,
          96,
          4,
          3,
          2500};
}
const FrameFormat kRefused = {1, 7, 48, 4, 3, 2500};
const int32_t kGop = 15;
const int32_t kNoBFrames = 0;
// A status that depends on where the delivery stood (the buffer request of a
// drain may find a free task, that of a full pool does not).
const HRESULT kEither = 0x7FFFFFFF;

// The size a host declares for a frame: width x height x 2 in either layout.
int32_t FrameBytes(const FrameFormat& f) {
  return f.width * f.height * 2;
}

// What a frame holds in its layout (NV12: a Y plane, then interleaved U and V
// at half height), and all the library may read of it.
size_t LayoutBytes(const FrameFormat& f) {
  const size_t pixels = static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
  return f.inputFormat == KestrelInputFormatNV12 ? pixels * 3 / 2 : pixels * 2;
}

// A host frame whose last byte of data in its layout is the last one before
// a page that cannot be read.
class GuardedFrame {
 public:
  explicit GuardedFrame(const FrameFormat& format) : bytes(LayoutBytes(format)) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapped = (bytes + page - 1) / page * page + page;
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return;
    base = static_cast<uint8_t*>(region);
    if (mprotect(base + mapped - page, page, PROT_NONE) != 0) return;
    data = base + mapped - page - bytes;
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(16 + (i * 7) % 200);
  }
  ~GuardedFrame() {
    if (base) munmap(base, mapped);
  }
  GuardedFrame(const GuardedFrame&) = delete;
  GuardedFrame& operator=(const GuardedFrame&) = delete;

  uint8_t* data = nullptr;
  const size_t bytes;

 private:
  uint8_t* base = nullptr;
  size_t mapped = 0;
};

enum class Callback { Output, BufferRequest };
// The call whose delivery runs the callback: EncodeFrame and Flush as they
// deliver, the others in the drain before their rebuild.
enum class Outer { EncodeFrame, Flush, Commit, Reset, Format, EncodeFrameNewFormat };

class ReentrantCalls;
struct Op {
  const char* name;
  std::function<void(ReentrantCalls&)> call;  // records each answer in nested
  std::vector<HRESULT> fromOutput;            // what the nested calls answer, in order
  std::vector<HRESULT> fromRequest;
};

class ReentrantCalls : public ::testing::TestWithParam<std::tuple<int, Callback, int32_t, Outer, int32_t>> {
 public:
  // What the nested calls do, as the host sees it.
  HRESULT Note(HRESULT result) {
    nested.push_back(result);
    return result;
  }
  HRESULT EncodeOne(const FrameFormat* newFormat, int64_t salt) {
    GuardedFrame frame(newFormat ? *newFormat : inForce);
    // A frame with a new format is declared at its own full size.
    return Submit(frame.data, newFormat, FrameBytes(newFormat ? *newFormat : inForce), salt);
  }
  // One EncodeFrame, booked in the ledger where the frame goes in: after the
  // call where the callbacks run before the frame is taken, before it where
  // they run after (the lowest latency, whose frames come out in the call).
  HRESULT Submit(const uint8_t* data, const FrameFormat* newFormat, int32_t bytes, int64_t salt = 0) {
    const int64_t stamp = ledger.NextStamp(salt);
    const int32_t value = static_cast<int32_t>(ledger.submissions.size());
    const bool bookFirst = lowest && !settingsReset;
    if (bookFirst) ledger.Accepted(stamp, value, newFormat != nullptr);
    const HRESULT result = encoder->EncodeFrame(data, newFormat, bytes, stamp, value);
    if (bookFirst && result != S_OK) ledger.Withdraw(stamp);
    if (!bookFirst && result == S_OK) ledger.Accepted(stamp, value, newFormat != nullptr);
    return result;
  }
  void Format(const FrameFormat& format) {
    const HRESULT result = Note(encoder->SetInputFormat(&format));
    if (result == S_OK) inForce = format;
    Rebuilt(result);
    // Outside the limits; refused from the buffer request, nothing changed.
    if (result == E_FAIL && format.width == kRefused.width && std::get<1>(GetParam()) == Callback::Output)
      formatRefused = true;
  }
  void Rebuilt(HRESULT result) {
    if (result == S_OK) replaced = true;
  }
  void Stopped() {
    ledger.DropPending();
    stopped = true;
    replaced = true;
  }

  CKestrel* encoder = nullptr;
  FrameLedger ledger{512, 1 << 20};
  FrameFormat small = Small(KestrelInputFormatNV12);
  FrameFormat large = Large(KestrelInputFormatNV12);
  FrameFormat inForce = small;
  std::vector<HRESULT> nested;
  bool stopped = false;
  bool settingsReset = false;  // ResetProperties was carried out
  bool widthReset = false;     // and no format came after it
  // The nested calls closed or rebuilt the pipeline, or refused a format:
  // the call that delivered does not go on with its own work.
  bool replaced = false;
  bool formatRefused = false;
  bool deleted = false;
  bool calledAfterDelete = false;
  // H264LatencyLowest in force until a reset: a call's callbacks run once
  // its frame is taken.
  bool lowest = false;

 protected:
  static void OnBuffer(void* context, uint8_t** out) {
    ReentrantCalls* self = static_cast<ReentrantCalls*>(context);
    if (self->deleted) self->calledAfterDelete = true;
    if (self->Due(Callback::BufferRequest)) self->Fire();
    FrameLedger::OnBuffer(&self->ledger, out);  // and then supplies the buffer
  }
  static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue) {
    ReentrantCalls* self = static_cast<ReentrantCalls*>(context);
    if (self->deleted) self->calledAfterDelete = true;
    FrameLedger::OnOutput(&self->ledger, data, format, length, timeStamp, userValue);
    if (self->recording) self->recorded.insert(self->recorded.end(), data, data + length);
    if (self->Due(Callback::Output)) self->Fire();
  }
  bool Due(Callback kind) const { return armed && !fired && kind == std::get<1>(GetParam()); }
  void Fire() {
    fired = true;
    Ops()[std::get<0>(GetParam())].call(*this);
  }

  void Attach() {
    ASSERT_EQ(encoder->SetBufferCallback(this, &ReentrantCalls::OnBuffer), S_OK);
    ASSERT_EQ(encoder->SetOutputCallback(this, &ReentrantCalls::OnOutput), S_OK);
  }
  // What a host does to get going again; each step must simply work.
  void Recover(int32_t ioPattern) {
    ASSERT_EQ(encoder->Start(), S_OK);
    ASSERT_EQ(encoder->SetProperty(&H264PropBFrames, &kNoBFrames), S_OK);
    ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &ioPattern), S_OK);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    ASSERT_EQ(encoder->SetInputFormat(&inForce), S_OK);
  }
  void Drain() {
    for (size_t before = SIZE_MAX; ledger.deliveries.size() != before;) {
      before = ledger.deliveries.size();
      ASSERT_EQ(encoder->Flush(), S_OK);
    }
  }

 public:
  static const std::vector<Op>& Ops();

 protected:
  // The case: frames until a delivery calls back, the nested call, then
  // the recovery and a stream that must decode.
  void Run();

  bool armed = false;
  bool fired = false;
  bool recording = false;
  std::vector<uint8_t> recorded;
};

const std::vector<Op>& ReentrantCalls::Ops() {
  const HRESULT ok = S_OK, notDone = KESTREL_NOT_DONE;
  static const std::vector<Op> ops = {
      {"SetInputFormat", [](ReentrantCalls& t) { t.Format(t.large); }, {ok}, {E_FAIL}},
      {"SetInputFormatRefused", [](ReentrantCalls& t) { t.Format(kRefused); }, {E_FAIL}, {E_FAIL}},
      {"GetInfo",
       [](ReentrantCalls& t) {
         int32_t a = 0, b = 0;
         t.Note(t.encoder->GetInfo(&a, &b));
       },
       {ok},
       {ok}},
      {"SetProperty",
       [](ReentrantCalls& t) { t.Note(t.encoder->SetProperty(&H264PropGopSize, &kGop)); },
       {ok},
       {ok}},
      {"GetProperty",
       [](ReentrantCalls& t) {
         int32_t width = 0;
         t.Note(t.encoder->GetProperty(&H264PropWidth, &width));
       },
       {ok},
       {ok}},
      {"GetPropertyDefault",
       [](ReentrantCalls& t) {
         int32_t gop = 0;
         t.Note(t.encoder->GetPropertyDefault(&H264PropGopSize, &gop));
       },
       {ok},
       {ok}},
      {"ResetProperties",
       [](ReentrantCalls& t) {
         if (t.Note(t.encoder->ResetProperties()) == S_OK) t.settingsReset = t.widthReset = true;
         t.Rebuilt(t.nested.back());
       },
       {ok},
       {E_UNEXPECTED}},
      {"CommitProperties",
       [](ReentrantCalls& t) {
         t.Note(t.encoder->SetProperty(&H264PropGopSize, &kGop));
         t.Rebuilt(t.Note(t.encoder->CommitProperties()));
       },
       {ok, ok},
       {ok, E_UNEXPECTED}},
      // New rates alone go to the running encoder, which drains nothing:
      // carried out from either callback, and the outer call goes on.
      {"CommitRatesInPlace",
       [](ReentrantCalls& t) {
         const int32_t peak = 300;
         t.Note(t.encoder->SetProperty(&H264PropMaxKbps, &peak));
         t.Note(t.encoder->CommitProperties());
       },
       {ok, ok},
       {ok, ok}},
      {"KeyFrameRequest",
       [](ReentrantCalls& t) {
         const int32_t ask = 1;
         t.Note(t.encoder->SetProperty(&H264PropKeyFrameRequest, &ask));
       },
       {ok},
       {ok}},
      {"SetBufferCallback",
       [](ReentrantCalls& t) { t.Note(t.encoder->SetBufferCallback(&t, &ReentrantCalls::OnBuffer)); },
       {ok},
       {ok}},
      {"SetOutputCallback",
       [](ReentrantCalls& t) { t.Note(t.encoder->SetOutputCallback(&t, &ReentrantCalls::OnOutput)); },
       {ok},
       {ok}},
      {"Start", [](ReentrantCalls& t) { t.Note(t.encoder->Start()); }, {ok}, {ok}},
      {"Stop",
       [](ReentrantCalls& t) {
         t.Note(t.encoder->Stop());
         t.Stopped();
       },
       {ok},
       {ok}},
      {"EncodeFrame", [](ReentrantCalls& t) { t.Note(t.EncodeOne(nullptr, 1)); }, {ok}, {kEither}},
      {"EncodeFrameNewFormat",
       [](ReentrantCalls& t) {
         const HRESULT result = t.Note(t.EncodeOne(&t.large, 1));
         if (result == S_OK) t.inForce = t.large;
         t.Rebuilt(result);
       },
       {ok},
       {notDone}},
      {"Flush", [](ReentrantCalls& t) { t.Note(t.encoder->Flush()); }, {ok}, {notDone}},
      {"StopFormatStart",
       [](ReentrantCalls& t) {
         t.Note(t.encoder->Stop());
         t.Stopped();
         t.Format(t.large);
         if (t.Note(t.encoder->Start()) == S_OK) t.stopped = false;
       },
       {ok, ok, ok},
       {ok, E_FAIL, ok}},
      {"DeleteKestrel",
       [](ReentrantCalls& t) {
         DeleteKestrel(t.encoder);
         t.deleted = true;
         t.replaced = true;
       },
       {},
       {}},
      // A C++ host's own delete, through the virtual destructor.
      {"Delete",
       [](ReentrantCalls& t) {
         delete t.encoder;
         t.deleted = true;
         t.replaced = true;
       },
       {},
       {}},
  };
  return ops;
}

void ReentrantCalls::Run() {
  const Op& op = Ops()[std::get<0>(GetParam())];
  const Callback callback = std::get<1>(GetParam());
  const int32_t ioPattern = std::get<2>(GetParam());
  const Outer outer = std::get<3>(GetParam());
  small = Small(std::get<4>(GetParam()));
  large = Large(std::get<4>(GetParam()));
  inForce = small;

  encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(encoder->SetInputFormat(&small), S_OK);
  ASSERT_EQ(encoder->SetProperty(&H264PropBFrames, &kNoBFrames), S_OK);
  ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &ioPattern), S_OK);
  const int32_t latency = lowest ? H264LatencyLowest : H264LatencyDefault;
  ASSERT_EQ(encoder->SetProperty(&H264PropLatency, &latency), S_OK);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  Attach();
  ASSERT_EQ(encoder->Start(), S_OK);

  // Frames go in until a delivery calls back; the call that delivered is the
  // outer one.
  HRESULT outerResult = S_OK;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(EncodeOne(nullptr, 0), S_OK);
  armed = true;
  if (outer == Outer::Flush) {
    outerResult = encoder->Flush();
  } else if (outer == Outer::Commit || outer == Outer::Reset || outer == Outer::Format) {
    // A frame accepted from inside the drain goes in after the encoder was
    // asked to empty; it must still come out before the rebuild.
    if (outer == Outer::Commit) outerResult = encoder->CommitProperties();
    if (outer == Outer::Reset) outerResult = encoder->ResetProperties();
    if (outer == Outer::Format) outerResult = encoder->SetInputFormat(&large);
    if (outerResult == S_OK && outer == Outer::Reset && !deleted) settingsReset = widthReset = true;
    if (outerResult == S_OK && outer == Outer::Format) {
      inForce = large;
      widthReset = false;
    }
  } else if (outer == Outer::EncodeFrameNewFormat) {
    GuardedFrame frame(large);
    // At the lowest latency the format is in force before the callbacks
    // run, which may change it again.
    const FrameFormat before = inForce;
    if (lowest) {
      inForce = large;
      widthReset = false;
    }
    outerResult = Submit(frame.data, &large, FrameBytes(large));
    if (outerResult == S_OK && !lowest) {
      inForce = large;
      widthReset = false;
    }
    if (outerResult != S_OK && lowest) inForce = before;
  } else {
    for (int i = 0; i < 40 && !fired; ++i) {
      GuardedFrame frame(inForce);
      // Declared for the format in force when the call begins.
      outerResult = Submit(frame.data, nullptr, FrameBytes(inForce));
      if (!fired) {
        ASSERT_EQ(outerResult, S_OK);
      }
    }
  }
  ASSERT_TRUE(fired) << "no delivery called back";
  armed = false;
  // The call that delivered goes on with its own work unless the nested
  // calls took away what it was working on. A settings change always
  // completes (drained again after a rebuild from the callback, carried out
  // on an encoder the callback stopped). A frame with a new format is not
  // taken, nor its format changed, when the callback stopped or destroyed
  // the encoder in the drain; a rebuild there is drained again.
  // At the lowest latency the frame was taken before any callback ran,
  // whatever they did then.
  bool stops = false;
  if (outer == Outer::EncodeFrame) stops = replaced || formatRefused;
  if (outer == Outer::Flush) stops = replaced;
  if (outer == Outer::EncodeFrameNewFormat) stops = stopped || deleted;
  EXPECT_EQ(outerResult, stops && !lowest ? KESTREL_NOT_DONE : S_OK);

  const std::vector<HRESULT>& expected = callback == Callback::Output ? op.fromOutput : op.fromRequest;
  ASSERT_EQ(nested.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == kEither) {
      EXPECT_TRUE(nested[i] == S_OK || nested[i] == KESTREL_NOT_DONE) << nested[i];
    } else {
      EXPECT_EQ(nested[i], expected[i]) << "nested call " << i;
    }
  }
  if (deleted) {
    EXPECT_FALSE(calledAfterDelete) << "a callback after DeleteKestrel";
    return;  // gone once the outer call returned; LeakSanitizer checks it all went
  }
  EXPECT_TRUE(ledger.Reconcile()) << ledger.failure;
  // A refused call changed nothing: the settings read as the calls carried
  // out left them.
  int32_t width = 0, bFrames = -1;
  EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
  EXPECT_EQ(encoder->GetProperty(&H264PropBFrames, &bFrames), S_OK);
  EXPECT_EQ(width, widthReset ? 320 : inForce.width);
  EXPECT_EQ(bFrames, settingsReset ? 2 : kNoBFrames);

  // The object goes on: restarted where the host stopped it, with the
  // format in force, and every frame it accepted comes back once, in order.
  Recover(ioPattern);
  const size_t before = ledger.deliveries.size();
  ASSERT_NO_FATAL_FAILURE(Drain());
  ASSERT_EQ(ledger.deliveries.size(), before) << "the recovery's own drains delivered everything already";
  recording = true;
  const int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(EncodeOne(nullptr, 0), S_OK) << i;
  ASSERT_NO_FATAL_FAILURE(Drain());
  EXPECT_TRUE(ledger.Reconcile()) << ledger.failure;
  EXPECT_EQ(ledger.Pending(), 0u);
  EXPECT_TRUE(ledger.InSubmissionOrder());

  kestrel_test::H264Decoder decoder;
  decoder.Feed(recorded.data(), recorded.size());
  decoder.Finish();
  EXPECT_EQ(decoder.Errors(), 0);
  ASSERT_EQ(static_cast<int>(decoder.Pictures().size()), kFrames);
  EXPECT_EQ(decoder.Pictures()[0].width, inForce.width);
  EXPECT_EQ(decoder.Pictures()[0].height, inForce.height);

  ASSERT_EQ(encoder->Stop(), S_OK);
  DeleteKestrel(encoder);
}

#ifndef KESTREL_REENTRANT_LOWEST

TEST_P(ReentrantCalls, CarriedOutOrRefusedAndTheStreamGoesOn) {
  Run();
}

#else

// The same calls from the callbacks of an EncodeFrame at the lowest latency,
// which delivers its own frame before it returns: its callbacks run once
// the frame is taken, so frames submitted from them go in after it.
class ReentrantCallsAtLowestLatency : public ReentrantCalls {};

TEST_P(ReentrantCallsAtLowestLatency, CarriedOutOrRefusedOnceTheFrameIsTaken) {
  lowest = true;
  Run();
}

#endif

std::string CaseName(const ::testing::TestParamInfo<ReentrantCalls::ParamType>& info) {
  static const char* const kOuter[] = {"_InEncodeFrame",     "_InFlush",        "_InCommit",
                                       "_InResetProperties", "_InFormatChange", "_InFrameWithNewFormat"};
  return std::string(ReentrantCalls::Ops()[std::get<0>(info.param)].name) +
         (std::get<1>(info.param) == Callback::Output ? "_FromOutput" : "_FromBufferRequest") +
         (std::get<2>(info.param) == H264IOPatternVideoMemory ? "_Video" : "_System") +
         kOuter[static_cast<int>(std::get<3>(info.param))] +
         (std::get<4>(info.param) == KestrelInputFormatNV12 ? "_NV12" : "_YUY2");
}

#ifndef KESTREL_REENTRANT_LOWEST

INSTANTIATE_TEST_SUITE_P(
    Table, ReentrantCalls,
    ::testing::Combine(::testing::Range(0, static_cast<int>(ReentrantCalls::Ops().size())),
                       ::testing::Values(Callback::Output, Callback::BufferRequest),
                       ::testing::Values(H264IOPatternSystemMemory, H264IOPatternVideoMemory),
                       ::testing::Values(Outer::EncodeFrame, Outer::Flush, Outer::Commit),
                       ::testing::Values(KestrelInputFormatNV12, KestrelInputFormatYUY2)),
    CaseName);

// The other rebuilds drain as a commit does; the memory kind makes no
// difference to a drain, so system memory only.
INSTANTIATE_TEST_SUITE_P(
    Rebuilds, ReentrantCalls,
    ::testing::Combine(::testing::Range(0, static_cast<int>(ReentrantCalls::Ops().size())),
                       ::testing::Values(Callback::Output, Callback::BufferRequest),
                       ::testing::Values(H264IOPatternSystemMemory),
                       ::testing::Values(Outer::Reset, Outer::Format, Outer::EncodeFrameNewFormat),
                       ::testing::Values(KestrelInputFormatNV12, KestrelInputFormatYUY2)),
    CaseName);

#else

// Only the calls that deliver the frame they took: at the lowest latency
// nothing else is inside when a Flush or a rebuild drains.
INSTANTIATE_TEST_SUITE_P(
    Lowest, ReentrantCallsAtLowestLatency,
    ::testing::Combine(::testing::Range(0, static_cast<int>(ReentrantCalls::Ops().size())),
                       ::testing::Values(Callback::Output, Callback::BufferRequest),
                       ::testing::Values(H264IOPatternSystemMemory),
                       ::testing::Values(Outer::EncodeFrame, Outer::EncodeFrameNewFormat),
                       ::testing::Values(KestrelInputFormatNV12)),
    CaseName);

#endif

}  // namespace

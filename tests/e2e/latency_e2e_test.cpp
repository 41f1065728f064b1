// The delay a host asks for (H264PropLatency), through Kestrel_x64, the real
// dispatcher, our runtime and libx264: how many pictures are inside when each
// frame comes out, counted in frames and never in time, in which call it
// comes out, and the threads libx264 says in its stream that it coded with.
// The runtime lays its threads out for the cores it may use, so each case
// runs on a machine of a fixed size made with the process affinity.
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/e2e_support.h"

namespace {

const int32_t kLowest = H264LatencyLowest;
const int32_t kThroughput = H264LatencyThroughput;
const int kFeedFrames = 60;

// A host that counts what it hands over and what comes back: a frame is
// counted as given before EncodeFrame is called (at the lowest latency its
// bitstream comes out inside that call), and each bitstream is recorded with
// the call it came out of.
class CountingHost {
 public:
  struct Out {
    int frame;     // its userValue: the frame's number
    int given;     // frames given when it came out, the one whose call is under way included
    int before;    // bitstreams out before it
    int call;      // the frame whose EncodeFrame was under way; -1 outside one (Flush)
    bool outside;  // no call of the host was under way
    std::vector<uint8_t> bytes;
  };

  explicit CountingHost(CKestrel* encoder) : encoder(encoder), buffer(16 << 20) {
    encoder->SetBufferCallback(this, &CountingHost::OnBuffer);
    encoder->SetOutputCallback(this, &CountingHost::OnOutput);
  }

  // Offers frame `index` (its number as userValue) until it is taken; the
  // answers are kept. False if it was not taken within a few offers.
  bool Give(int index, const std::vector<uint8_t>& frame, const FrameFormat* newFormat = nullptr) {
    for (int offer = 0; offer < 4; ++offer) {
      ++given;
      call = index;
      inCall = true;
      const HRESULT r = encoder->EncodeFrame(frame.data(), newFormat, static_cast<int32_t>(frame.size()),
                                             StampOf(index), index);
      inCall = false;
      call = -1;
      answers.push_back(r);
      if (r == S_OK) return true;
      --given;  // not taken: not inside
    }
    return false;
  }
  HRESULT Flush() {
    inCall = true;
    const HRESULT r = encoder->Flush();
    inCall = false;
    return r;
  }

  CKestrel* encoder;
  std::vector<uint8_t> buffer;
  std::vector<Out> outs;
  std::vector<HRESULT> answers;
  int given = 0;
  int call = -1;
  bool inCall = false;
  int requests = 0;
  // Buffer requests (counted from 1) that get null.
  int refuseFrom = 0, refuseTo = -1;

 private:
  static void OnBuffer(void* context, uint8_t** out) {
    CountingHost* self = static_cast<CountingHost*>(context);
    ++self->requests;
    const bool refuse = self->requests >= self->refuseFrom && self->requests <= self->refuseTo;
    *out = refuse ? nullptr : self->buffer.data();
  }
  static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo*, uint32_t length, int64_t,
                       int32_t userValue) {
    CountingHost* self = static_cast<CountingHost*>(context);
    self->outs.push_back(Out{userValue, self->given, static_cast<int>(self->outs.size()), self->call,
                             !self->inCall, std::vector<uint8_t>(data, data + length)});
  }
};

// An encoder of the software runtime with the format and properties given,
// committed.
CKestrel* Configured(const FrameFormat& format, const std::vector<Property>& properties) {
  CKestrel* encoder = CreateKestrel(0, 0);
  if (!encoder) return nullptr;
  const int32_t software = H264ImplementSoftware;
  bool ok =
      encoder->SetInputFormat(&format) == S_OK && encoder->SetProperty(&H264PropImplement, &software) == S_OK;
  for (const Property& p : properties) ok = ok && encoder->SetProperty(p.key, &p.value) == S_OK;
  if (!ok || encoder->CommitProperties() != S_OK) {
    DeleteKestrel(encoder);
    return nullptr;
  }
  return encoder;
}

// Every frame came out once, in decode order, carrying its own picture.
void ExpectWholeStream(const std::vector<CountingHost::Out>& outs, int frames) {
  std::vector<Delivered> delivered;
  for (const CountingHost::Out& o : outs) {
    EXPECT_FALSE(o.outside) << "frame " << o.frame << " came out outside the host's calls";
    Delivered d;
    d.bytes = o.bytes;
    d.hasFormat = false;
    d.timeStamp = StampOf(o.frame);
    d.userValue = o.frame;
    delivered.push_back(d);
  }
  const StreamRun stream = DecodeOutputs(delivered);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, frames);
}

struct DelayCase {
  int32_t latency, searchMode, bFrames;
  int mostInside;  // pictures inside, the one coming out included, at any frame's exit
  bool ownCall;    // every frame comes out inside the EncodeFrame that gave it
};

// The lowest latency holds one picture, the one being coded, and the B
// frames asked for: a frame without B frames comes out inside the call that
// gave it, as libx264's zerolatency gives it back from the call that took it.
// The default holds its four tasks and the picture (libx264 itself holds none
// at the fastest setting), as before the property existed.
TEST(Latency, PicturesInsideWhenEachFrameComesOut) {
  FirstProcessors machine(2);
  if (!machine.Pinned()) GTEST_SKIP() << "fewer than two processors";
  const DelayCase kCases[] = {
      {kLowest, H264SearchModeSpeed, 0, 1, true},     {kLowest, H264SearchModeBalanced, 0, 1, true},
      {kLowest, H264SearchModeQuality, 0, 1, true},   {kLowest, H264SearchModeSpeed, 1, 2, false},
      {kLowest, H264SearchModeBalanced, 2, 3, false}, {H264LatencyDefault, H264SearchModeSpeed, 0, 5, false},
  };
  const FrameFormat format = MakeFormat(KestrelInputFormatNV12, 640, 368);
  const int kFrames = 24;
  for (const DelayCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency << ", mode " << c.searchMode << ", "
                                    << c.bFrames << " B");
    CKestrel* encoder = Configured(
        format,
        {{&H264PropSearchMode, c.searchMode}, {&H264PropBFrames, c.bFrames}, {&H264PropLatency, c.latency}});
    ASSERT_NE(encoder, nullptr);
    CountingHost host(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(host.Give(i, MakeFrame(format.inputFormat, 640, 368, i)));
    const size_t beforeFlush = host.outs.size();
    ASSERT_EQ(host.Flush(), S_OK);

    int mostInside = 0;
    for (const CountingHost::Out& o : host.outs) {
      if (o.call < 0) continue;  // Flush: nothing more is given
      mostInside = std::max(mostInside, o.given - o.before);
      if (c.ownCall) {
        EXPECT_EQ(o.call, o.frame) << "frame " << o.frame << " came out of another call";
      }
    }
    EXPECT_EQ(mostInside, c.mostInside);
    // What the encoder holds at the end, and no more, waits for the Flush.
    if (c.latency == kLowest) {
      EXPECT_EQ(host.outs.size() - beforeFlush, static_cast<size_t>(c.bFrames));
    }
    ExpectWholeStream(host.outs, kFrames);
    ASSERT_EQ(encoder->Stop(), S_OK);
    DeleteKestrel(encoder);
  }
}

// Bitstreams whose delivery failed stay inside and go first at the next
// call, before its own frame. When every task still holds one, the call
// delivers them and takes nothing (1), so that the host's callbacks never run
// before the frame of a call that takes it; offered again, it goes in.
TEST(Latency, LowestDeliversWhatFailedBeforeAndThenTheFrame) {
  FirstProcessors machine(2);
  if (!machine.Pinned()) GTEST_SKIP() << "fewer than two processors";
  const FrameFormat format = MakeFormat(KestrelInputFormatYUY2, 320, 240);
  CKestrel* encoder = Configured(format, {{&H264PropBFrames, 0}, {&H264PropLatency, kLowest}});
  ASSERT_NE(encoder, nullptr);
  CountingHost host(encoder);
  // Requests 3 to 7 get null: frame 2 cannot go out in its call, nor in the
  // next three, which fill the four tasks.
  host.refuseFrom = 3;
  host.refuseTo = 7;
  ASSERT_EQ(encoder->Start(), S_OK);
  const int kFrames = 10;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(host.Give(i, MakeFrame(format.inputFormat, 320, 240, i))) << i;
  // Frame 6 found the four tasks full twice: once its call delivered nothing
  // (request 7 refused), once it delivered frames 2 to 5.
  const std::vector<HRESULT> expected = {
      S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, KESTREL_NOT_DONE, KESTREL_NOT_DONE, S_OK, S_OK, S_OK, S_OK};
  EXPECT_EQ(host.answers, expected);
  ASSERT_EQ(host.outs.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(host.outs[static_cast<size_t>(i)].frame, i);
  for (const CountingHost::Out& o : host.outs)
    if (o.frame >= 6) {
      EXPECT_EQ(o.call, o.frame) << "frame " << o.frame;
    }
  EXPECT_EQ(host.Flush(), S_OK);
  EXPECT_EQ(host.outs.size(), static_cast<size_t>(kFrames));
  ExpectWholeStream(host.outs, kFrames);
  ASSERT_EQ(encoder->Stop(), S_OK);
  DeleteKestrel(encoder);
}

// A frame with a new format drains what is inside first. At the lowest
// latency a drain that delivered is all that call does (1, nothing changed);
// offered again, the frame opens the new format and comes out in its call.
TEST(Latency, LowestFrameWithANewFormatDeliversWhatIsInsideFirst) {
  FirstProcessors machine(2);
  if (!machine.Pinned()) GTEST_SKIP() << "fewer than two processors";
  const FrameFormat small = MakeFormat(KestrelInputFormatNV12, 320, 240);
  const FrameFormat large = MakeFormat(KestrelInputFormatNV12, 640, 368);
  for (int32_t bFrames : {0, 2}) {
    SCOPED_TRACE(testing::Message() << bFrames << " B");
    CKestrel* encoder = Configured(small, {{&H264PropBFrames, bFrames}, {&H264PropLatency, kLowest}});
    ASSERT_NE(encoder, nullptr);
    CountingHost host(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(host.Give(i, MakeFrame(small.inputFormat, 320, 240, i)));
    const size_t before = host.outs.size();
    EXPECT_EQ(before, static_cast<size_t>(5 - bFrames));
    ASSERT_TRUE(host.Give(5, MakeFrame(large.inputFormat, 640, 368, 5), &large));
    int32_t width = 0;
    EXPECT_EQ(encoder->GetProperty(&H264PropWidth, &width), S_OK);
    EXPECT_EQ(width, 640);
    // Without B frames nothing was inside: taken at once and out in its
    // call. With them the drain delivered: not taken that time.
    EXPECT_EQ(host.answers.size(), static_cast<size_t>(bFrames ? 7 : 6));
    EXPECT_EQ(host.answers.back(), S_OK);
    if (bFrames) {
      EXPECT_EQ(host.answers[5], KESTREL_NOT_DONE);
    }
    ASSERT_EQ(host.outs.size(), before + static_cast<size_t>(bFrames) + (bFrames ? 0 : 1));
    if (!bFrames) {
      EXPECT_EQ(host.outs.back().call, 5);
    }
    ASSERT_EQ(host.Flush(), S_OK);
    ASSERT_EQ(host.outs.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(host.outs[static_cast<size_t>(i)].outside);
    std::vector<Delivered> first, second;
    for (const CountingHost::Out& o : host.outs) {
      Delivered d{o.bytes, false, OutputFormatInfo(), StampOf(o.frame), o.frame};
      (o.frame < 5 ? first : second).push_back(d);
    }
    ExpectOwnStamps(DecodeOutputs(first), 5);
    ExpectOwnStamps(DecodeOutputs(second), 1, 5);
    ASSERT_EQ(encoder->Stop(), S_OK);
    DeleteKestrel(encoder);
  }
}

// A host that gives the next frame from each output callback, as a pull
// source does: the frame it gives there comes out after the callback has
// returned, from the call that ran it, which goes on to it. The whole stream
// runs inside the first call, one callback deep, in order.
TEST(Latency, LowestFedFromItsOutputCallbackStaysOneCallbackDeep) {
  FirstProcessors machine(2);
  if (!machine.Pinned()) GTEST_SKIP() << "fewer than two processors";
  const FrameFormat format = MakeFormat(KestrelInputFormatNV12, 320, 240);
  CKestrel* encoder = Configured(format, {{&H264PropBFrames, 0}, {&H264PropLatency, kLowest}});
  ASSERT_NE(encoder, nullptr);
  struct Feeder {
    explicit Feeder(CKestrel* e) : encoder(e) {}
    CKestrel* encoder;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    std::vector<int> out;
    int depth = 0, deepest = 0, given = 1;
    HRESULT nested = S_OK;
    static void OnBuffer(void* context, uint8_t** out) {
      *out = static_cast<Feeder*>(context)->buffer.data();
    }
    static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t, int64_t, int32_t value) {
      Feeder* self = static_cast<Feeder*>(context);
      self->deepest = std::max(self->deepest, ++self->depth);
      self->out.push_back(value);
      if (self->given < kFeedFrames && self->nested == S_OK) {
        const std::vector<uint8_t> frame = MakeFrame(KestrelInputFormatNV12, 320, 240, self->given);
        self->nested = self->encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()),
                                                  StampOf(self->given), self->given);
        ++self->given;
      }
      --self->depth;
    }
  } feeder(encoder);
  ASSERT_EQ(encoder->SetBufferCallback(&feeder, &Feeder::OnBuffer), S_OK);
  ASSERT_EQ(encoder->SetOutputCallback(&feeder, &Feeder::OnOutput), S_OK);
  ASSERT_EQ(encoder->Start(), S_OK);
  const std::vector<uint8_t> first = MakeFrame(format.inputFormat, 320, 240, 0);
  ASSERT_EQ(encoder->EncodeFrame(first.data(), nullptr, static_cast<int32_t>(first.size()), StampOf(0), 0),
            S_OK);
  EXPECT_EQ(feeder.nested, S_OK);
  EXPECT_EQ(feeder.deepest, 1);
  ASSERT_EQ(feeder.out.size(), static_cast<size_t>(kFeedFrames));
  for (int i = 0; i < kFeedFrames; ++i) EXPECT_EQ(feeder.out[static_cast<size_t>(i)], i);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(feeder.out.size(), static_cast<size_t>(kFeedFrames));
  ASSERT_EQ(encoder->Stop(), S_OK);
  DeleteKestrel(encoder);
}

// The value of `name=` among the options libx264 writes into its stream, or
// -1 when the stream has none.
int X264Option(const std::vector<uint8_t>& bytes, const char* name) {
  const std::string text(bytes.begin(), bytes.end());
  const size_t options = text.find("options:");
  if (options == std::string::npos) return -1;
  const size_t at = text.find(std::string(" ") + name + "=", options);
  if (at == std::string::npos) return -1;
  return atoi(text.c_str() + at + strlen(name) + 2);
}

struct ThreadCase {
  int32_t latency, searchMode, bFrames, gop;
  int threads, slicedThreads, lookaheadThreads, lookahead;
};

// The threads and look-ahead each value codes with, as libx264 records them
// in the stream, on four cores at 640x368: the default's measured rows
// bounded by the delay, the lowest latency's slices without a look-ahead,
// and throughput's frame threads as libx264 chooses them itself (one and a
// half to a core) with the preset's look-ahead.
TEST(Latency, StreamsSayWhichThreadsCodedThem) {
  FirstProcessors machine(4);
  if (!machine.Pinned()) GTEST_SKIP() << "fewer than four processors";
  const ThreadCase kCases[] = {
      {H264LatencyDefault, H264SearchModeBalanced, 2, 30, 4, 0, 2, 6},
      {H264LatencyDefault, H264SearchModeSpeed, 0, 30, 4, 1, 4, 0},
      {kLowest, H264SearchModeBalanced, 2, 30, 4, 1, 4, 0},
      {kLowest, H264SearchModeQuality, 0, 30, 4, 1, 4, 0},
      {kThroughput, H264SearchModeSpeed, 0, 30, 6, 0, 1, 0},
      {kThroughput, H264SearchModeBalanced, 2, 30, 6, 0, 2, 10},
      {kThroughput, H264SearchModeQuality, 2, 250, 6, 0, 1, 40},
  };
  const FrameFormat format = MakeFormat(KestrelInputFormatNV12, 640, 368);
  for (const ThreadCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency << ", mode " << c.searchMode);
    CKestrel* encoder = Configured(format, {{&H264PropGopSize, c.gop},
                                            {&H264PropSearchMode, c.searchMode},
                                            {&H264PropBFrames, c.bFrames},
                                            {&H264PropLatency, c.latency}});
    ASSERT_NE(encoder, nullptr);
    CountingHost host(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.Give(i, MakeFrame(format.inputFormat, 640, 368, i)));
    ASSERT_EQ(host.Flush(), S_OK);
    ASSERT_FALSE(host.outs.empty());
    const std::vector<uint8_t>& first = host.outs[0].bytes;
    EXPECT_EQ(X264Option(first, "threads"), c.threads);
    EXPECT_EQ(X264Option(first, "sliced_threads"), c.slicedThreads);
    EXPECT_EQ(X264Option(first, "lookahead_threads"), c.lookaheadThreads);
    EXPECT_EQ(X264Option(first, "rc_lookahead"), c.lookahead);
    ASSERT_EQ(encoder->Stop(), S_OK);
    DeleteKestrel(encoder);
  }
}

}  // namespace

// Several encoder objects at once on several threads share nothing: each
// gives the bytes it gives alone, and each stream carries its own frames.
#include <vpl/mfxvideo.h>

#include <thread>

#include "tests/support/e2e_support.h"

namespace {

// Sessions held for the whole program keep the implementations the
// dispatcher loads mapped, so the loader never unloads one while another
// thread maps it (the loader's own bookkeeping, which ThreadSanitizer cannot
// see through, is then left out of the picture).
class ImplementationsKeptLoaded : public ::testing::Environment {
 public:
  void SetUp() override {
    for (mfxIMPL impl : {MFX_IMPL_SOFTWARE, MFX_IMPL_HARDWARE}) {
      mfxVersion version = {};
      version.Major = 1;
      mfxSession session = nullptr;
      if (MFXInit(impl, &version, &session) >= MFX_ERR_NONE && session) sessions.push_back(session);
    }
  }
  void TearDown() override {
    for (mfxSession session : sessions) MFXClose(session);
  }

 private:
  std::vector<mfxSession> sessions;
};
const ::testing::Environment* const kKeep =
    ::testing::AddGlobalTestEnvironment(new ImplementationsKeptLoaded);

struct Job {
  int32_t inputFormat;
  int32_t width, height;
  int32_t bFrames;
};

const int kFrames = 10;

std::vector<Delivered> EncodeAlone(const Job& job) {
  std::vector<Delivered> outputs;
  CKestrel* encoder = CreateKestrel(0, 0);
  if (!encoder) return outputs;
  TestHost host;
  FrameFormat format = MakeFormat(job.inputFormat, job.width, job.height);
  encoder->SetInputFormat(&format);
  encoder->SetProperty(&H264PropBFrames, &job.bFrames);
  int32_t software = H264ImplementSoftware;
  encoder->SetProperty(&H264PropImplement, &software);
  encoder->CommitProperties();
  host.Attach(encoder);
  if (encoder->Start() == S_OK) {
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> frame = MakeFrame(job.inputFormat, job.width, job.height, i);
      encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), StampOf(i), i);
    }
    encoder->Flush();
    encoder->Stop();
    outputs = host.outputs;
  }
  DeleteKestrel(encoder);
  return outputs;
}

std::vector<uint8_t> Bytes(const std::vector<Delivered>& outputs) {
  std::vector<uint8_t> all;
  for (const Delivered& d : outputs) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
  return all;
}

const std::vector<Job> kJobs = {{0, 176, 144, 2}, {1, 176, 144, 0}, {0, 320, 240, 1}, {1, 232, 130, 2}};

std::vector<std::vector<Delivered>> EncodeTogether() {
  std::vector<std::vector<Delivered>> together(kJobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kJobs.size(); ++i)
    threads.emplace_back([&, i] { together[i] = EncodeAlone(kJobs[i]); });
  for (std::thread& t : threads) t.join();
  return together;
}

TEST(ThreadsE2E, ConcurrentObjectsEachDeliverTheirOwnFrames) {
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::vector<Delivered>> together = EncodeTogether();
    for (size_t i = 0; i < kJobs.size(); ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      StreamRun stream = DecodeOutputs(together[i]);
      EXPECT_EQ(stream.decodeErrors, 0);
      ExpectOwnStamps(stream, kFrames);
      EXPECT_EQ(stream.facts.width, kJobs[i].width);
    }
  }
}

// On one processor (see OneProcessor) anything the objects shared would show
// as a difference in bytes.
TEST(ThreadsE2E, ConcurrentObjectsGiveTheBytesOfSequentialOnes) {
  OneProcessor pin;
  ASSERT_TRUE(pin.Pinned());
  std::vector<std::vector<uint8_t>> alone;
  for (const Job& job : kJobs) {
    alone.push_back(Bytes(EncodeAlone(job)));
    EXPECT_FALSE(alone.back().empty());
  }
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::vector<Delivered>> together = EncodeTogether();
    for (size_t i = 0; i < kJobs.size(); ++i)
      EXPECT_TRUE(Bytes(together[i]) == alone[i]) << "job " << i << " round " << round;
  }
}

// A host that submits the next frame from its output callback, inside
// Flush, and commits while frames are inside: the two locks are then taken
// in both nestings a host can reach, and they must nest one way only (here
// on one thread, where ThreadSanitizer still sees an inversion, which two
// threads inside their limits could not turn into a deadlock, but which is
// one wherever those limits are not kept).
TEST(ThreadsE2E, CallsFromTheOutputCallbackNestTheLocksOneWay) {
  struct Host {
    static void OnBuffer(void* context, uint8_t** out) { *out = static_cast<Host*>(context)->buffer.data(); }
    static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t, int64_t, int32_t value) {
      Host* self = static_cast<Host*>(context);
      self->delivered.push_back(value);
      if (!self->submitFromOutput) return;
      self->submitFromOutput = false;
      self->nested = self->Submit();
    }
    HRESULT Submit() {
      const int i = next++;
      std::vector<uint8_t> frame = MakeFrame(format.inputFormat, format.width, format.height, i);
      return encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), StampOf(i), i);
    }
    CKestrel* encoder = nullptr;
    FrameFormat format = MakeFormat(KestrelInputFormatNV12, 64, 48);
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    std::vector<int32_t> delivered;
    bool submitFromOutput = false;
    HRESULT nested = E_FAIL;
    int next = 0;
  } host;
  host.encoder = CreateKestrel(0, 0);
  ASSERT_NE(host.encoder, nullptr);
  const int32_t software = H264ImplementSoftware, noBFrames = 0;
  ASSERT_EQ(host.encoder->SetInputFormat(&host.format), S_OK);
  ASSERT_EQ(host.encoder->SetProperty(&H264PropImplement, &software), S_OK);
  ASSERT_EQ(host.encoder->SetProperty(&H264PropBFrames, &noBFrames), S_OK);
  ASSERT_EQ(host.encoder->SetBufferCallback(&host, &Host::OnBuffer), S_OK);
  ASSERT_EQ(host.encoder->SetOutputCallback(&host, &Host::OnOutput), S_OK);
  ASSERT_EQ(host.encoder->Start(), S_OK);

  for (int i = 0; i < 6; ++i) ASSERT_EQ(host.Submit(), S_OK);
  host.submitFromOutput = true;
  EXPECT_EQ(host.encoder->Flush(), S_OK);
  EXPECT_EQ(host.nested, S_OK);  // EncodeFrame inside Flush
  for (int i = 0; i < 3; ++i) ASSERT_EQ(host.Submit(), S_OK);
  EXPECT_EQ(host.encoder->CommitProperties(), S_OK);  // Flush inside the commit
  for (size_t before = SIZE_MAX; host.delivered.size() != before;) {
    before = host.delivered.size();
    ASSERT_EQ(host.encoder->Flush(), S_OK);
  }
  EXPECT_EQ(host.encoder->Stop(), S_OK);
  DeleteKestrel(host.encoder);

  ASSERT_EQ(static_cast<int>(host.delivered.size()), host.next);
  for (int i = 0; i < host.next; ++i) EXPECT_EQ(host.delivered[i], i);
}

}  // namespace

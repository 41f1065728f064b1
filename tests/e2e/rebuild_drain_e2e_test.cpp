// A rebuild on a running encoder (a format change, a commit, a reset, a
// frame with a new format) whose drain cannot deliver because the host gave
// no buffer: nothing changes. The old settings and pipeline stay, the call
// answers its own failure, and the frames inside come out on later calls,
// ahead of the frames that follow in the old format. Through the shared
// library, the real dispatcher, our runtime and libx264, checked with
// libavcodec.
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/e2e_support.h"

namespace {

const FrameFormat kOld = MakeFormat(KestrelInputFormatNV12, 64, 48);
const FrameFormat kNew = MakeFormat(KestrelInputFormatNV12, 96, 64);
const int kInside = 8;  // accepted before the rebuild, still inside the encoder
const int kAfter = 12;  // in the old format afterwards: more than a GOP of the commit's 5

struct Rebuild {
  const char* name;
  std::function<HRESULT(CKestrel*)> run;
  HRESULT refused;  // what the call answers when its drain cannot deliver
};

void PrintTo(const Rebuild& rebuild, std::ostream* out) {
  *out << rebuild.name;
}

HRESULT FrameWithNewFormat(CKestrel* encoder) {
  std::vector<uint8_t> frame = MakeFrame(kNew.inputFormat, kNew.width, kNew.height, 99);
  return encoder->EncodeFrame(frame.data(), &kNew, static_cast<int32_t>(frame.size()), StampOf(99), 99);
}

const Rebuild kRebuilds[] = {
    {"SetInputFormat", [](CKestrel* e) { return e->SetInputFormat(&kNew); }, E_FAIL},
    {"CommitProperties",
     [](CKestrel* e) {
       const int32_t gop = 5;
       EXPECT_EQ(e->SetProperty(&H264PropGopSize, &gop), S_OK);
       return e->CommitProperties();
     },
     E_UNEXPECTED},
    {"ResetProperties", [](CKestrel* e) { return e->ResetProperties(); }, E_UNEXPECTED},
    {"EncodeFrameWithNewFormat", FrameWithNewFormat, KESTREL_NOT_DONE},
};

class RebuildDrain : public ::testing::TestWithParam<Rebuild> {
 protected:
  void SetUp() override {
    encoder = CreateKestrel(0, 0);
    ASSERT_NE(encoder, nullptr);
    ASSERT_EQ(encoder->SetInputFormat(&kOld), S_OK);
    const int32_t software = H264ImplementSoftware, noBFrames = 0, gop = 60;
    ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &software), S_OK);
    ASSERT_EQ(encoder->SetProperty(&H264PropBFrames, &noBFrames), S_OK);
    ASSERT_EQ(encoder->SetProperty(&H264PropGopSize, &gop), S_OK);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    host.Attach(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
  }
  void TearDown() override {
    if (encoder) DeleteKestrel(encoder);
  }
  HRESULT Submit(int i) {
    std::vector<uint8_t> frame = MakeFrame(kOld.inputFormat, kOld.width, kOld.height, i);
    return encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), StampOf(i), i);
  }
  int32_t Read(const GUID& key) {
    int32_t value = -1;
    EXPECT_EQ(encoder->GetProperty(&key, &value), S_OK);
    return value;
  }

  CKestrel* encoder = nullptr;
  TestHost host;
};

TEST_P(RebuildDrain, ThatCannotDeliverChangesNothing) {
  const Rebuild& rebuild = GetParam();
  for (int i = 0; i < kInside; ++i) ASSERT_EQ(Submit(i), S_OK) << i;
  const size_t deliveredBefore = host.outputs.size();
  ASSERT_LT(deliveredBefore, static_cast<size_t>(kInside)) << "nothing left inside to drain";

  host.refuseBuffer = true;
  const int requestsBefore = host.bufferRequests;
  EXPECT_EQ(rebuild.run(encoder), rebuild.refused);
  EXPECT_GT(host.bufferRequests, requestsBefore) << "the drain never asked for a buffer";
  EXPECT_EQ(host.outputs.size(), deliveredBefore);

  // The settings read as before (a commit's stored value stays stored, for
  // the next commit).
  EXPECT_EQ(Read(H264PropWidth), kOld.width);
  EXPECT_EQ(Read(H264PropHeight), kOld.height);
  EXPECT_EQ(Read(H264PropBFrames), 0);

  // The host has buffers again: frames of the old format go on into the old
  // pipeline, behind the ones still inside.
  host.refuseBuffer = false;
  for (int i = kInside; i < kInside + kAfter; ++i) ASSERT_EQ(Submit(i), S_OK) << i;
  for (size_t before = SIZE_MAX; host.outputs.size() != before;) {
    before = host.outputs.size();
    ASSERT_EQ(encoder->Flush(), S_OK);
  }
  const StreamRun stream = DecodeOutputs(host.outputs);
  EXPECT_EQ(stream.decodeErrors, 0);
  ExpectOwnStamps(stream, kInside + kAfter);
  for (int i = 0; i < kInside + kAfter; ++i) {
    EXPECT_EQ(host.outputs[i].userValue, i) << "out of order";
    EXPECT_EQ(stream.pictures[i].width, kOld.width);
    // The old pipeline's GOP of 60. The runtime begins afresh with a key
    // frame after the drain that was cut, and nowhere else.
    if (i != 0 && i != kInside) {
      EXPECT_FALSE(stream.pictures[i].keyFrame) << "picture " << i;
    }
  }

  // Nothing inside any more: the same rebuild goes through now.
  EXPECT_EQ(rebuild.run(encoder), S_OK);
  EXPECT_EQ(encoder->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildDrain, ::testing::ValuesIn(kRebuilds),
                         [](const ::testing::TestParamInfo<Rebuild>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// Changes while running that go to the running encoder, over the scripted
// video API: a commit of new rates alone through MFXVideoENCODE_Reset, with
// the rebuild of any other commit where the encoder does not take them, and
// the per-frame control a key frame request sends with the frame it lands on.
#include <string.h>

#include "tests/support/fake_fixture.h"

namespace {

using fakemfx::Fn;

class LiveChangesTest : public FakeEncoderTest {
 protected:
  // A running encoder whose stream has a level the encoder reports (the fake
  // reports what it was opened with; the default level asks for none).
  void StartAtLevel(int32_t level) {
    encoder = CreateKestrel(0, 0);
    ASSERT_NE(encoder, nullptr);
    FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
    ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
    Set(H264PropLevel, level);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    host.Attach(encoder);
    ASSERT_EQ(encoder->Start(), S_OK);
    frame = MakeFrame(KestrelInputFormatYUY2, kWidth, kHeight, 0);
  }
  void Set(const GUID& key, int32_t value) { ASSERT_EQ(encoder->SetProperty(&key, &value), S_OK); }
  int32_t Get(const GUID& key) {
    int32_t value = -1;
    EXPECT_EQ(encoder->GetProperty(&key, &value), S_OK);
    return value;
  }
  void Frames(int first, int count) {
    for (int i = first; i < first + count; ++i) ASSERT_EQ(Encode(i, i), S_OK) << i;
  }
};

TEST_F(LiveChangesTest, RatesAloneGoToTheRunningEncoderAndNothingDrains) {
  ASSERT_NO_FATAL_FAILURE(StartAtLevel(H264Level41));
  Frames(0, 3);
  const size_t delivered = host.outputs.size();
  const int inits = fakemfx::Calls(Fn::EncodeInit), closes = fakemfx::Calls(Fn::EncodeClose);

  Set(H264PropTargetKbps, 1000);
  Set(H264PropMaxKbps, 1500);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  EXPECT_EQ(fakemfx::Calls(Fn::EncodeReset), 1);
  EXPECT_EQ(fakemfx::Calls(Fn::EncodeInit), inits);
  EXPECT_EQ(fakemfx::Calls(Fn::EncodeClose), closes);
  EXPECT_EQ(host.outputs.size(), delivered) << "nothing is drained";
  EXPECT_EQ(trace.Take(), TracePoints{});
  EXPECT_EQ(Get(H264PropTargetKbps), 1000);
  EXPECT_EQ(Get(H264PropMaxKbps), 1500);

  // The encoder was reset with what it was opened with, but the rates.
  mfxVideoParam opened = fakemfx::LastInitParam();
  const mfxVideoParam reset = fakemfx::LastResetParam();
  EXPECT_EQ(reset.mfx.TargetKbps, 1000);
  EXPECT_EQ(reset.mfx.MaxKbps, 1500);
  EXPECT_EQ(reset.mfx.CodecLevel, H264Level41);
  opened.mfx.TargetKbps = reset.mfx.TargetKbps;
  opened.mfx.MaxKbps = reset.mfx.MaxKbps;
  EXPECT_EQ(memcmp(&opened, &reset, sizeof(opened)), 0);

  // The frames inside and the ones after come out in order.
  Frames(3, 6);
  ASSERT_EQ(encoder->Flush(), S_OK);
  const std::vector<mfxU32> numbers = DeliveredNumbers();
  ASSERT_EQ(numbers.size(), 9u);
  for (mfxU32 i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);

  // A later open puts the same rates in force.
  ASSERT_EQ(encoder->Stop(), S_OK);
  ASSERT_EQ(encoder->Start(), S_OK);
  EXPECT_EQ(fakemfx::LastInitParam().mfx.TargetKbps, 1000);
  EXPECT_EQ(fakemfx::LastInitParam().mfx.MaxKbps, 1500);
}

// What a commit of new rates alone needs, missing in turn: the level in
// force, rates alone (a GOP change with them), a bit-rate mode (a constant
// quality has no target or maximum in force).
TEST_F(LiveChangesTest, WithoutALevelOnlyRatesOrABitRateModeTheCommitRebuilds) {
  enum Missing { kLevel, kRatesAlone, kBitRateMode };
  for (const Missing missing : {kLevel, kRatesAlone, kBitRateMode}) {
    SCOPED_TRACE(missing == kLevel        ? "no level reported"
                 : missing == kRatesAlone ? "a GOP change too"
                                          : "crf");
    fakemfx::Reset();
    if (encoder) DeleteKestrel(encoder);
    encoder = nullptr;
    host.outputs.clear();
    if (missing == kLevel) {
      ASSERT_NO_FATAL_FAILURE(StartEncoder());  // the default level asks for none
    } else {
      ASSERT_NO_FATAL_FAILURE(StartAtLevel(H264Level41));
    }
    if (missing == kBitRateMode) {
      Set(H264PropRCMode, H264RCModeCRF);
      ASSERT_EQ(encoder->CommitProperties(), S_OK);
    }
    Frames(0, 3);
    const int opens = fakemfx::Calls(Fn::EncodeQueryIOSurf);  // a pipeline's own
    Set(H264PropTargetKbps, 1000);
    if (missing == kRatesAlone) Set(H264PropGopSize, 60);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    EXPECT_EQ(fakemfx::Calls(Fn::EncodeReset), 0);
    EXPECT_EQ(fakemfx::Calls(Fn::EncodeQueryIOSurf), opens + 1);
    EXPECT_EQ(host.outputs.size(), 3u) << "the rebuild drains first";
  }
}

struct Refusal {
  const char* name;
  Fn fn;
  mfxStatus status;
  TracePoint point;
};

void PrintTo(const Refusal& r, std::ostream* out) {
  *out << r.name;
}

class RatesRefused : public LiveChangesTest, public ::testing::WithParamInterface<Refusal> {};

// An encoder that does not take the rates (a hardware runtime may refuse a
// Reset) is still the old one: the commit drains and rebuilds it, as every
// commit did, and answers what that answers.
TEST_P(RatesRefused, TheCommitRebuildsAsAnyOther) {
  const Refusal& r = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartAtLevel(H264Level41));
  Frames(0, 3);
  const int opens = fakemfx::Calls(Fn::EncodeQueryIOSurf);  // a pipeline's own
  fakemfx::Script(r.fn, {r.status});
  Set(H264PropTargetKbps, 1000);
  ASSERT_EQ(encoder->CommitProperties(), S_OK);
  EXPECT_EQ(trace.Take(), TracePoints{r.point});
  EXPECT_EQ(fakemfx::Calls(Fn::EncodeQueryIOSurf), opens + 1);
  EXPECT_EQ(host.outputs.size(), 3u) << "the rebuild drains first";
  EXPECT_EQ(Get(H264PropTargetKbps), 1000);
  EXPECT_EQ(fakemfx::LastInitParam().mfx.TargetKbps, 1000);
  Frames(3, 2);
  ASSERT_EQ(encoder->Flush(), S_OK);
  EXPECT_EQ(host.outputs.size(), 5u);
}

const Refusal kRefusals[] = {
    {"QueryUnsupported", Fn::EncodeQuery, MFX_ERR_UNSUPPORTED, TracePoint::kRatesQuery},
    {"ResetIncompatible", Fn::EncodeReset, MFX_ERR_INCOMPATIBLE_VIDEO_PARAM, TracePoint::kRatesReset},
    {"ResetDeviceFailed", Fn::EncodeReset, MFX_ERR_DEVICE_FAILED, TracePoint::kRatesReset},
};
INSTANTIATE_TEST_SUITE_P(Refusals, RatesRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Inside the buffer request no frame can be delivered: a commit the encoder
// takes in place is carried out there, one that would rebuild is refused and
// leaves the stored settings for the next commit.
TEST_F(LiveChangesTest, FromInsideTheBufferRequestOnlyTheCommitInPlaceIsCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(StartAtLevel(H264Level41));
  struct Inside {
    CKestrel* encoder;
    uint8_t* buffer;
    std::vector<HRESULT> answers;
    int armed = 2;  // first new rates alone, then a GOP change
  } inside{encoder, host.buffer.data(), {}};
  const BufferRequestCallback request = [](void* context, uint8_t** out) {
    Inside* self = static_cast<Inside*>(context);
    if (self->armed) {
      const bool inPlace = self->armed-- == 2;
      const int32_t value = inPlace ? 1000 : 60;
      self->encoder->SetProperty(inPlace ? &H264PropTargetKbps : &H264PropGopSize, &value);
      self->answers.push_back(self->encoder->CommitProperties());
    }
    *out = self->buffer;
  };
  ASSERT_EQ(encoder->SetBufferCallback(&inside, request), S_OK);
  ASSERT_EQ(encoder->Stop(), S_OK);  // the callbacks are taken at the open
  ASSERT_EQ(encoder->Start(), S_OK);
  Frames(0, 12);
  ASSERT_EQ(inside.answers, (std::vector<HRESULT>{S_OK, E_UNEXPECTED}));
  EXPECT_EQ(fakemfx::Calls(Fn::EncodeReset), 1);
  EXPECT_EQ(Get(H264PropTargetKbps), 1000);
  EXPECT_EQ(Get(H264PropGopSize), 60) << "stored for the next commit";
  EXPECT_EQ(fakemfx::LastInitParam().mfx.GopPicSize, 30);
}

// The control goes with every attempt at the frame; only the frame the
// encoder takes consumes the request.
TEST_F(LiveChangesTest, TheKeyFrameControlGoesWithTheFrameTheEncoderTakes) {
  ASSERT_NO_FATAL_FAILURE(StartEncoder());
  Frames(0, 2);
  Set(H264PropKeyFrameRequest, 1);
  fakemfx::Script(Fn::EncodeFrameAsync, {MFX_ERR_DEVICE_FAILED});
  EXPECT_EQ(Encode(2, 2), KESTREL_NOT_DONE);
  EXPECT_EQ(Get(H264PropKeyFrameRequest), 1);
  ASSERT_EQ(Encode(2, 2), S_OK);
  EXPECT_EQ(Get(H264PropKeyFrameRequest), 0);
  Frames(3, 2);
  const mfxU16 idr = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
  std::vector<mfxU16> types;
  for (const fakemfx::EncodeCall& call : fakemfx::EncodeLog())
    if (call.surface) types.push_back(call.frameType);
  EXPECT_EQ(types, (std::vector<mfxU16>{0, 0, idr, idr, 0, 0}));
}

}  // namespace

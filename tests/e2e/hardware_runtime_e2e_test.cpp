// A machine without a GPU that carries a hardware runtime anyway (Debian's
// libmfx1, which libavcodec depends on and so every test machine has): its
// sessions open, its encoder takes nothing. The library must report no
// hardware and still encode. The fixture first shows that this machine is
// that case; one where no hardware session opens is not, and fails here
// rather than passing without having shown anything.
#include <glob.h>
#include <vpl/mfxvideo.h>

#include "tests/support/e2e_support.h"
#include "tests/support/runtime_harness.h"

namespace {

bool RenderNodePresent() {
  glob_t found;
  const bool any = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0;
  globfree(&found);
  return any;
}

// What a hardware session of the dispatcher answers here: whether it opens,
// the implementation it reports, and its encoder's answer to parameters any
// encoder takes.
struct HardwareSession {
  mfxStatus init = MFX_ERR_UNKNOWN;
  mfxIMPL impl = 0;
  mfxStatus query = MFX_ERR_NONE;
};

HardwareSession OpenHardwareSession() {
  HardwareSession answer;
  mfxVersion version = {};
  version.Major = 1;
  mfxSession session = nullptr;
  answer.init = MFXInit(MFX_IMPL_HARDWARE, &version, &session);
  if (answer.init != MFX_ERR_NONE) return answer;
  (void)MFXQueryIMPL(session, &answer.impl);
  mfxVideoParam par = kestrel_test::OrdinaryParams();
  mfxVideoParam out = par;
  answer.query = MFXVideoENCODE_Query(session, &par, &out);
  MFXClose(session);
  return answer;
}

class HardwareRuntimeWithoutGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RenderNodePresent()) GTEST_SKIP() << "this machine has a GPU";
    const HardwareSession hardware = OpenHardwareSession();
    ASSERT_EQ(hardware.init, MFX_ERR_NONE)
        << "no hardware runtime opens a session here (is libmfx1 installed?)";
    EXPECT_NE(hardware.impl & 0xff, MFX_IMPL_SOFTWARE) << "the session opened is the software runtime's";
    ASSERT_LT(hardware.query, MFX_ERR_NONE) << "a hardware encoder answers here after all";
    encoder = CreateKestrel(0, 0);
    ASSERT_NE(encoder, nullptr);
  }
  void TearDown() override { DeleteKestrel(encoder); }

  int32_t Get(const GUID& key) {
    int32_t value = -1;
    EXPECT_EQ(encoder->GetProperty(&key, &value), S_OK);
    return value;
  }

  CKestrel* encoder = nullptr;
};

TEST_F(HardwareRuntimeWithoutGpu, ReportsNoHardwareAndRefusesIt) {
  EXPECT_EQ(Get(H264PropHardwareAvailable), 0);
  int32_t hardware = H264ImplementHardware;
  EXPECT_EQ(encoder->SetProperty(&H264PropImplement, &hardware), E_INVALIDARG);
  EXPECT_EQ(Get(H264PropImplement), H264ImplementAuto);
  EXPECT_EQ(encoder->ResetProperties(), S_OK);
  EXPECT_EQ(Get(H264PropHardwareAvailable), 0) << "the reset writes 1, the commit clears it";
}

TEST_F(HardwareRuntimeWithoutGpu, AutomaticAndSoftwareEncode) {
  const int32_t width = 320, height = 240, frames = 12;
  FrameFormat format = MakeFormat(KestrelInputFormatYUY2, width, height);
  ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
  TestHost host;
  host.Attach(encoder);
  for (int32_t implement : {H264ImplementAuto, H264ImplementSoftware}) {
    SCOPED_TRACE(implement);
    host.outputs.clear();
    ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &implement), S_OK);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    ASSERT_EQ(encoder->Start(), S_OK);
    for (int i = 0; i < frames; ++i) {
      const std::vector<uint8_t> frame = MakeFrame(KestrelInputFormatYUY2, width, height, i);
      ASSERT_EQ(
          encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), StampOf(i), i),
          S_OK);
    }
    EXPECT_EQ(encoder->Flush(), S_OK);
    EXPECT_EQ(encoder->Stop(), S_OK);
    const StreamRun run = DecodeOutputs(host.outputs);
    EXPECT_EQ(run.decodeErrors, 0);
    EXPECT_EQ(run.facts.width, width);
    EXPECT_EQ(run.facts.height, height);
    ExpectOwnStamps(run, frames);
  }
}

}  // namespace

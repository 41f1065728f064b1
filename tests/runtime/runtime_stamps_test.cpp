// Time stamps anywhere in the 64-bit range through the runtime, with B frames
// so that decode stamps lie behind presentation stamps: a stamp near the low
// end once overflowed while the decode stamp was worked out (found by
// runtime_params_fuzzer).
#include <gtest/gtest.h>
#include <string.h>
#include <vpl/mfxvideo.h>

#include <limits>
#include <vector>

#include "tests/support/runtime_harness.h"

namespace {

TEST(RuntimeStamps, StampsAtTheEndsOfTheRangeEncode) {
  const mfxU64 stamps[] = {static_cast<mfxU64>(std::numeric_limits<int64_t>::min()) + 7,
                           static_cast<mfxU64>(std::numeric_limits<int64_t>::max()), 0, 1, ~0ull - 1};
  for (mfxU64 first : stamps) {
    mfxVersion version = {{0, 1}};
    mfxSession session = nullptr;
    ASSERT_EQ(MFXInit(MFX_IMPL_SOFTWARE, &version, &session), MFX_ERR_NONE);
    // Two frames a second, so that stamps step far; constant QP.
    mfxVideoParam par = kestrel_test::OrdinaryParams(64, 48);
    mfxFrameInfo& fi = par.mfx.FrameInfo;
    fi.FrameRateExtN = 2;
    par.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
    par.mfx.TargetKbps = par.mfx.MaxKbps = 0;
    par.mfx.QPI = par.mfx.QPP = par.mfx.QPB = 30;
    ASSERT_GE(MFXVideoENCODE_Init(session, &par), MFX_ERR_NONE);

    std::vector<mfxU8> planes(64 * 48 * 3 / 2, 0x60), out(1 << 20);
    mfxFrameSurface1 surface;
    memset(&surface, 0, sizeof(surface));
    surface.Info = fi;
    surface.Data.Y = planes.data();
    surface.Data.UV = planes.data() + 64 * 48;
    surface.Data.Pitch = 64;
    int delivered = 0;
    // Eight pictures, then drain calls until the encoder holds nothing.
    bool drained = false;
    for (int i = 0; !drained; ++i) {
      ASSERT_LT(i, 64);
      mfxBitstream bs;
      memset(&bs, 0, sizeof(bs));
      bs.Data = out.data();
      bs.MaxLength = static_cast<mfxU32>(out.size());
      mfxSyncPoint sync = nullptr;
      surface.Data.TimeStamp = first + static_cast<mfxU64>(i) * 45000;
      const mfxStatus status =
          MFXVideoENCODE_EncodeFrameAsync(session, nullptr, i < 8 ? &surface : nullptr, &bs, &sync);
      ASSERT_TRUE(status == MFX_ERR_NONE || status == MFX_ERR_MORE_DATA) << status;
      drained = i >= 8 && status == MFX_ERR_MORE_DATA;
      if (sync) {
        ASSERT_EQ(MFXVideoCORE_SyncOperation(session, sync, 10000), MFX_ERR_NONE);
        ++delivered;
      }
    }
    EXPECT_EQ(delivered, 8) << "first stamp " << first;
    MFXVideoENCODE_Close(session);
    MFXClose(session);
  }
}

}  // namespace

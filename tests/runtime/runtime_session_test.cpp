// Sessions, handles, synchronisation and parameter checking through the
// dispatcher: the paths that need no decoding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

// The reported implementation may carry interface bits besides its type, so MFX_IMPL_BASETYPE
// masks them off before the comparison.
TEST(RuntimeSession, SoftwareOpensTheRuntime) {
  Session s(MFX_IMPL_SOFTWARE);
  ASSERT_EQ(s.InitStatus(), MFX_ERR_NONE);
  mfxIMPL actual = 0;
  EXPECT_EQ(MFXQueryIMPL(s.Handle(), &actual), MFX_ERR_NONE);
  EXPECT_EQ(MFX_IMPL_BASETYPE(actual), MFX_IMPL_SOFTWARE);
  mfxVersion v{};
  EXPECT_EQ(MFXQueryVersion(s.Handle(), &v), MFX_ERR_NONE);
  EXPECT_EQ(v.Major, 1);
}

TEST(RuntimeSession, RuntimeNeverClaimsHardware) {
  // Asked directly, not through the dispatcher: which runtime the dispatcher
  // picks for hardware or automatic depends on what else is installed (a
  // hardware runtime from a package may answer although there is no GPU).
  void* lib = dlopen("libvplswref64.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using InitFn = mfxStatus (*)(mfxIMPL, mfxVersion*, mfxSession*);
  using CloseFn = mfxStatus (*)(mfxSession);
  // dlsym returns an untyped pointer, so the aliases above must match the C signatures exactly;
  // the compiler can't check them against the library.
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "MFXInit"));
  auto close = reinterpret_cast<CloseFn>(dlsym(lib, "MFXClose"));
  ASSERT_TRUE(init && close);
  const struct {
    mfxIMPL impl;
    mfxStatus expected;
  } cases[] = {
      {MFX_IMPL_SOFTWARE, MFX_ERR_NONE},
      {MFX_IMPL_AUTO, MFX_ERR_NONE},
      {MFX_IMPL_AUTO_ANY, MFX_ERR_NONE},
      {MFX_IMPL_HARDWARE, MFX_ERR_UNSUPPORTED},
      {MFX_IMPL_HARDWARE_ANY, MFX_ERR_UNSUPPORTED},
      {MFX_IMPL_HARDWARE2, MFX_ERR_UNSUPPORTED},
      {MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI, MFX_ERR_UNSUPPORTED},
  };
  // A session must come back exactly when the status is MFX_ERR_NONE, so a refused request may not
  // leave a handle behind. Sessions are closed inside the loop because dlclose may unmap the code
  // they run on.
  for (const auto& c : cases) {
    mfxVersion v{};
    v.Major = 1;
    mfxSession session = nullptr;
    EXPECT_EQ(init(c.impl, &v, &session), c.expected) << c.impl;
    EXPECT_EQ(session != nullptr, c.expected == MFX_ERR_NONE) << c.impl;
    if (session) close(session);
  }
  dlclose(lib);
}

// The version passed to MFXInit is the minimum the caller accepts, so 1.200 asks for more than the
// runtime offers. Errors are negative and warnings positive, so EXPECT_LT takes any error but no
// warning.
TEST(RuntimeSession, NewerApiThanTheRuntimeIsUnsupported) {
  mfxVersion v{};
  v.Major = 1;
  v.Minor = 200;
  mfxSession session = nullptr;
  EXPECT_LT(MFXInit(MFX_IMPL_SOFTWARE, &v, &session), MFX_ERR_NONE);
  EXPECT_EQ(session, nullptr);
}

TEST(RuntimeSession, HandlesAreKept) {
  Session s;
  int manager = 0;
  // MFX_HANDLE_DIRECT3D_DEVICE_MANAGER9 (1) is what a Windows host sets.
  const mfxHandleType d3d9 = static_cast<mfxHandleType>(1);
  // The handle is the address of a plain int, so the runtime can only store the pointer and give
  // it back; using it as a real device manager would fail. The VA display below was not set, so
  // asking for it must not succeed.
  EXPECT_EQ(MFXVideoCORE_SetHandle(s.Handle(), d3d9, &manager), MFX_ERR_NONE);
  mfxHDL got = nullptr;
  EXPECT_EQ(MFXVideoCORE_GetHandle(s.Handle(), d3d9, &got), MFX_ERR_NONE);
  EXPECT_EQ(got, &manager);
  EXPECT_NE(MFXVideoCORE_GetHandle(s.Handle(), MFX_HANDLE_VA_DISPLAY, &got), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SetHandle(s.Handle(), d3d9, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoCORE_GetHandle(s.Handle(), d3d9, nullptr), MFX_ERR_NULL_PTR);
}

TEST(RuntimeSession, UnknownSyncPointIsAnErrorNotACrash) {
  Session s;
  int junk[4] = {};
  // The first value is a readable address that was not issued as a sync point, the second an
  // address that can't be read at all. The runtime therefore has to look the value up among its
  // own sync points before following it. Null is told apart with a status of its own.
  EXPECT_LT(MFXVideoCORE_SyncOperation(s.Handle(), reinterpret_cast<mfxSyncPoint>(&junk[1]), 1000),
            MFX_ERR_NONE);
  EXPECT_LT(MFXVideoCORE_SyncOperation(s.Handle(), reinterpret_cast<mfxSyncPoint>(uintptr_t(1)), 0),
            MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), nullptr, 1000), MFX_ERR_NULL_PTR);
}

TEST(RuntimeSession, SyncPointOfAnotherSessionIsUnknown) {
  Session a, b;
  mfxVideoParam par = OrdinaryParams();
  // No B frames and the fastest usage let the first picture come out at once. With reordering or
  // look-ahead, the call below could return MFX_ERR_MORE_DATA and there would be no sync point to
  // test.
  par.mfx.GopRefDist = 1;
  par.mfx.TargetUsage = 7;
  ASSERT_EQ(MFXVideoENCODE_Init(a.Handle(), &par), MFX_ERR_NONE);
  std::vector<uint8_t> y(320 * 240, 100), uv(320 * 120, 128), out(320 * 240 * 2);
  mfxFrameSurface1 surface{};
  surface.Info = par.mfx.FrameInfo;
  surface.Data.Y = y.data();
  surface.Data.UV = uv.data();
  surface.Data.Pitch = 320;
  mfxBitstream bs{};
  bs.Data = out.data();
  bs.MaxLength = mfxU32(out.size());
  mfxSyncPoint sync = nullptr;
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(a.Handle(), nullptr, &surface, &bs, &sync), MFX_ERR_NONE);
  // Syncing on the owning session first shows that the point is valid, so the error from the other
  // session can only come from the point not being its own. It also finishes the job before the
  // local buffers go away.
  EXPECT_EQ(MFXVideoCORE_SyncOperation(a.Handle(), sync, 1000), MFX_ERR_NONE);
  EXPECT_LT(MFXVideoCORE_SyncOperation(b.Handle(), sync, 1000), MFX_ERR_NONE);
}

TEST(RuntimeSession, CallsBeforeInitAreNotInitialized) {
  Session s;
  mfxVideoParam par{};
  mfxEncodeStat stat{};
  mfxBitstream bs{};
  mfxSyncPoint sync = nullptr;
  EXPECT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &par), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MFXVideoENCODE_GetEncodeStat(s.Handle(), &stat), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, nullptr, &bs, &sync),
            MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MFXVideoENCODE_Close(s.Handle()), MFX_ERR_NOT_INITIALIZED);
  // Reset gets a complete parameter set, so its status comes from the missing Init and not from a
  // parameter check.
  par = OrdinaryParams();
  EXPECT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_ERR_NOT_INITIALIZED);
}

// Repeats the cycle so that state left over from one encoder would show in the next. Five pictures
// must give five frames each time, which holds because the drain also returns those the encoder
// was holding back.
TEST(RuntimeSession, CloseThenInitAgainInTheSameSession) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE) << cycle;
    mfxStatus st;
    EXPECT_EQ(EncodeAndDrain(s.Handle(), par, 5, &st).size(), 5u);
    EXPECT_EQ(st, MFX_ERR_NONE);
    ASSERT_EQ(MFXVideoENCODE_Close(s.Handle()), MFX_ERR_NONE);
  }
  EXPECT_EQ(MFXVideoENCODE_Close(s.Handle()), MFX_ERR_NOT_INITIALIZED);
}

TEST(RuntimeSession, NullArgumentsAreNullPtr) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &par, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_QueryIOSurf(s.Handle(), &par, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_QueryIOSurf(s.Handle(), nullptr, nullptr), MFX_ERR_NULL_PTR);
  // The encoder has to be open from here on: without it these calls could report
  // MFX_ERR_NOT_INITIALIZED, and the null checks would not be reached.
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxBitstream bs{};
  mfxSyncPoint sync = nullptr;
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, nullptr, nullptr, &sync), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, nullptr, &bs, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_GetEncodeStat(s.Handle(), nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_UNDEFINED_BEHAVIOR);  // already initialised
}

TEST(RuntimeSession, OrdinaryParametersInitialiseWithoutWarning) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  mfxVideoParam out{};
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &par, &out), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxVideoParam now{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
  // OrdinaryParams leaves profile and level at zero, so both values read back here are the
  // runtime's own choice.
  EXPECT_EQ(now.mfx.CodecProfile, MFX_PROFILE_AVC_HIGH);
  EXPECT_GE(now.mfx.CodecLevel, MFX_LEVEL_AVC_1);
  EXPECT_EQ(now.mfx.GopPicSize, 30);
  EXPECT_EQ(now.mfx.GopRefDist, 3);
  EXPECT_EQ(now.mfx.NumRefFrame, 3);
  // The rate fields are 16 bits wide and scaled by a common multiplier. The product is compared
  // because the runtime may report 288 kbit/s with another split, but a multiplier of 0 would
  // fail.
  EXPECT_EQ(now.mfx.TargetKbps * now.mfx.BRCParamMultiplier, 288);
  EXPECT_EQ(now.mfx.MaxKbps * now.mfx.BRCParamMultiplier, 400);
  EXPECT_GT(now.mfx.BufferSizeInKB, 0);  // chosen by the runtime
  EXPECT_EQ(now.mfx.FrameInfo.Width, 320);
}

TEST(RuntimeSession, ConstantQpReportsABufferThatHoldsAFrame) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
  // In mfxInfoMFX, QPP shares its storage with TargetKbps and QPB with MaxKbps, so these
  // assignments replace the rates 288 and 400. The method has to be CQP for them to be read as
  // quantisers.
  par.mfx.QPI = par.mfx.QPP = par.mfx.QPB = 30;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxVideoParam now{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
  EXPECT_EQ(now.mfx.QPP, 30);
  // The reported size must cover one raw NV12 picture: 320 x 240 x 3 / 2 is 115200 bytes. The
  // field counts units of 1000 bytes, so with a multiplier of 1 it has to be at least 116.
  EXPECT_GE(uint32_t(now.mfx.BufferSizeInKB) * now.mfx.BRCParamMultiplier * 1000, 320u * 240 * 3 / 2);
}

// With a null input, Query fills the output as a mask: a non-zero field is one the caller may set.
// Only the codec is compared with a real value; for the others, non-zero is enough.
TEST(RuntimeSession, QueryWithoutInputNamesTheConfigurableFields) {
  Session s;
  mfxVideoParam out{};
  ASSERT_EQ(MFXVideoENCODE_Query(s.Handle(), nullptr, &out), MFX_ERR_NONE);
  EXPECT_EQ(out.mfx.CodecId, MFX_CODEC_AVC);
  EXPECT_NE(out.mfx.FrameInfo.Width, 0);
  EXPECT_NE(out.mfx.RateControlMethod, 0);
  EXPECT_NE(out.mfx.GopRefDist, 0);
  EXPECT_NE(out.IOPattern, 0);
}

// One deviation from OrdinaryParams with the status each call must give. Init and Query have
// separate columns because they report the same bad field differently, as
// MFX_ERR_INVALID_VIDEO_PARAM and MFX_ERR_UNSUPPORTED. The change is a plain function pointer, so
// its lambda can't capture anything.
struct ParamCase {
  const char* name;
  void (*change)(mfxVideoParam&);
  mfxStatus init;   // from Init
  mfxStatus query;  // from Query
};

// The rows fall into three groups: errors, settings the runtime corrects with a warning, and
// settings it takes as they are. Each changes as little as possible so that the status has one
// cause: CropX 16 with the default crop width of 320 ends at 336, past the 320 wide surface. Video
// memory without an allocator passes Query, since only Init needs the allocator to be there.
const ParamCase kParamCases[] = {
    {"hevc", [](mfxVideoParam& p) { p.mfx.CodecId = MFX_CODEC_HEVC; }, MFX_ERR_UNSUPPORTED,
     MFX_ERR_UNSUPPORTED},
    {"no codec", [](mfxVideoParam& p) { p.mfx.CodecId = 0; }, MFX_ERR_UNSUPPORTED, MFX_ERR_UNSUPPORTED},
    {"yuy2 input", [](mfxVideoParam& p) { p.mfx.FrameInfo.FourCC = MFX_FOURCC_YUY2; },
     MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED},
    {"width not a multiple of 16", [](mfxVideoParam& p) { p.mfx.FrameInfo.Width = 328; },
     MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED},
    {"zero height", [](mfxVideoParam& p) { p.mfx.FrameInfo.Height = 0; }, MFX_ERR_INVALID_VIDEO_PARAM,
     MFX_ERR_UNSUPPORTED},
    {"field height not a multiple of 32",
     [](mfxVideoParam& p) {
       p.mfx.FrameInfo.PicStruct = MFX_PICSTRUCT_FIELD_TFF;
       // 240 is a multiple of 16 but not of 32, so it is valid for progressive pictures and wrong
       // only for fields. It is set here so that the case doesn't depend on the default height.
       p.mfx.FrameInfo.Height = 240;
     },
     MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED},
    {"crop past the surface", [](mfxVideoParam& p) { p.mfx.FrameInfo.CropX = 16; },
     MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED},
    {"odd crop width", [](mfxVideoParam& p) { p.mfx.FrameInfo.CropW = 301; }, MFX_ERR_INVALID_VIDEO_PARAM,
     MFX_ERR_UNSUPPORTED},
    {"zero frame rate", [](mfxVideoParam& p) { p.mfx.FrameInfo.FrameRateExtD = 0; },
     MFX_ERR_INVALID_VIDEO_PARAM, MFX_ERR_UNSUPPORTED},
    {"no rate control", [](mfxVideoParam& p) { p.mfx.RateControlMethod = 0; }, MFX_ERR_INVALID_VIDEO_PARAM,
     MFX_ERR_UNSUPPORTED},
    {"zero target rate", [](mfxVideoParam& p) { p.mfx.TargetKbps = 0; }, MFX_ERR_INVALID_VIDEO_PARAM,
     MFX_ERR_UNSUPPORTED},
    {"opaque memory", [](mfxVideoParam& p) { p.IOPattern = 4; }, MFX_ERR_INVALID_VIDEO_PARAM,
     MFX_ERR_UNSUPPORTED},
    {"video memory without an allocator",
     [](mfxVideoParam& p) { p.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY; }, MFX_ERR_INVALID_VIDEO_PARAM,
     MFX_ERR_NONE},
    {"extended profile", [](mfxVideoParam& p) { p.mfx.CodecProfile = MFX_PROFILE_AVC_EXTENDED; },
     MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM},
    {"baseline with B frames", [](mfxVideoParam& p) { p.mfx.CodecProfile = MFX_PROFILE_AVC_BASELINE; },
     MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM},
    {"level too low", [](mfxVideoParam& p) { p.mfx.CodecLevel = MFX_LEVEL_AVC_1; },
     MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM},
    {"peak below target", [](mfxVideoParam& p) { p.mfx.MaxKbps = 100; }, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM,
     MFX_WRN_INCOMPATIBLE_VIDEO_PARAM},
    {"level that fits", [](mfxVideoParam& p) { p.mfx.CodecLevel = MFX_LEVEL_AVC_3; }, MFX_ERR_NONE,
     MFX_ERR_NONE},
    {"main profile", [](mfxVideoParam& p) { p.mfx.CodecProfile = MFX_PROFILE_AVC_MAIN; }, MFX_ERR_NONE,
     MFX_ERR_NONE},
    {"constant QP",
     [](mfxVideoParam& p) {
       p.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
       p.mfx.QPI = 24;
       p.mfx.QPP = 26;
       p.mfx.QPB = 28;
     },
     MFX_ERR_NONE, MFX_ERR_NONE},
};

TEST(RuntimeSession, ParameterTable) {
  for (const ParamCase& c : kParamCases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own session, because a second Init on an open encoder fails whatever its
    // parameters are.
    Session s;
    mfxVideoParam par = OrdinaryParams();
    c.change(par);
    // Query works on a copy, so Init below sees the parameters exactly as the row made them.
    mfxVideoParam in = par, out{};
    EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), c.query);
    EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), c.init);
    if (c.init == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
      // What Query corrected is what Init then accepts as it is.
      Session again;
      // Expects MFX_ERR_NONE and not the warning again, so one pass of Query must settle every
      // correction. A fresh session is used because the first one may already be open.
      EXPECT_EQ(MFXVideoENCODE_Init(again.Handle(), &out), MFX_ERR_NONE);
    }
  }
}

TEST(RuntimeSession, QueryCorrectsInPlace) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.CodecProfile = MFX_PROFILE_AVC_EXTENDED;
  // Input and output are the same object, so Query must not clear or overwrite the output before
  // it has read the input.
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &par, &par), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_EQ(par.mfx.CodecProfile, MFX_PROFILE_AVC_MAIN);
}

TEST(RuntimeSession, QueryIOSurfCountsAndMemoryType) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.AsyncDepth = 3;
  mfxFrameAllocRequest request{};
  ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(s.Handle(), &par, &request), MFX_ERR_NONE);
  EXPECT_GE(request.NumFrameMin, 1);
  EXPECT_GE(request.NumFrameSuggested, request.NumFrameMin);
  EXPECT_TRUE(request.Type & MFX_MEMTYPE_SYSTEM_MEMORY);
  EXPECT_TRUE(request.Type & MFX_MEMTYPE_FROM_ENCODE);
  EXPECT_EQ(request.Info.Width, 320);
  // The request is reused without clearing it, so the second call has to replace Type and not add
  // to it; a system memory bit left from the first call would fail the check below.
  par.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(s.Handle(), &par, &request), MFX_ERR_NONE);
  EXPECT_FALSE(request.Type & MFX_MEMTYPE_SYSTEM_MEMORY);
  EXPECT_TRUE(request.Type & MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
}

// Submits one faulty call after another to the same encoder, repairing the previous fault before
// the next. Each refusal must leave the encoder usable, or the later statuses would change. The
// 1000 byte buffer is enough because no call here gets as far as coding a picture.
TEST(RuntimeSession, BadBitstreamAndSurfaceAreRefused) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  std::vector<uint8_t> out(1000);
  mfxBitstream bs{};
  bs.Data = out.data();
  bs.MaxLength = 1000;
  bs.DataOffset = 900;
  bs.DataLength = 200;  // past the end
  mfxSyncPoint sync = nullptr;
  mfxFrameSurface1 surface{};
  surface.Info = par.mfx.FrameInfo;
  // The data would end at 900 + 200 = 1100 in a buffer of 1000. The surface has no planes yet
  // either, so this status also fixes the order of the checks: bitstream first, then surface.
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync),
            MFX_ERR_UNDEFINED_BEHAVIOR);
  bs.DataOffset = bs.DataLength = 0;
  // No planes in a system memory surface.
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync), MFX_ERR_NULL_PTR);
  EXPECT_EQ(sync, nullptr);
  std::vector<uint8_t> y(320 * 240), uv(320 * 120);
  surface.Data.Y = y.data();
  surface.Data.UV = uv.data();
  surface.Data.Pitch = 320;
  surface.Info.Width = 160;  // smaller than the stream
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync),
            MFX_ERR_INVALID_VIDEO_PARAM);
  // The width is restored so that the pitch is the only fault left: 100 bytes can't hold a line of
  // 320.
  surface.Info.Width = 320;
  surface.Data.Pitch = 100;  // narrower than a line
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync),
            MFX_ERR_UNDEFINED_BEHAVIOR);
}

}  // namespace
}  // namespace kestrel_test

// Frames as Direct3D 9 surfaces: configuration, the format table, the choice
// of service, handle reuse, mapping and the failure codes. Every test ends
// with no stand-in object alive, no handle open and no surface locked.
#include "alloc/d3d_frame_allocator.h"

#include <gtest/gtest.h>

#include <memory>

#include "alloc/d3d_surface_layout.h"
#include "alloc/sysmem_frame_allocator.h"
#include "tests/support/alloc_test_support.h"
#include "tests/support/d3d_test_support.h"

namespace {

using d3dstandin::Call;

// The type names an origin as well as a video target. The allocator wants both:
// RequestsWithoutAVideoTargetAreRefused drops one at a time and gets MFX_ERR_UNSUPPORTED.
constexpr mfxU16 kPoolType =
    MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME;  // 0x0112

// Gives each test its own device and a configured allocator, and checks for leaks in TearDown. The
// helpers pass allocator->pthis as the first argument, as a caller of the C callback table would.
class D3DFrameAllocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    d3dstandin::Reset();
    ASSERT_EQ(d3dstandin::LiveObjects(), 0u);
    d3d = std::make_unique<D3DDevice>();
    ASSERT_NE(d3d->manager, nullptr);
    allocator = std::make_unique<D3DFrameAllocator>();
    params.deviceManager = d3d->manager;
    ASSERT_EQ(allocator->Configure(&params), MFX_ERR_NONE);
  }
  void TearDown() override {
    // The allocator has to go before the checks: it holds a reference on the manager and may still
    // have handles open. After that the one reference left is the device's own.
    allocator.reset();
    EXPECT_EQ(d3dstandin::OpenHandles(), 0u);
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
    // d3d is still null when an assertion in SetUp returned before the device was made.
    if (d3d) {
      EXPECT_EQ(References(d3d->manager), 1u);
    }
    d3d.reset();
    EXPECT_EQ(d3dstandin::LiveObjects(), 0u);
    d3dstandin::Reset();
  }

  // The request is taken by value so that a test can pass the result of MakeRequest directly and
  // still hand the callback a pointer.
  mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
    return allocator->Alloc(allocator->pthis, &request, response);
  }
  mfxStatus Free(mfxFrameAllocResponse* response) { return allocator->Free(allocator->pthis, response); }
  mfxStatus Lock(mfxMemId mid, mfxFrameData* data) { return allocator->Lock(allocator->pthis, mid, data); }
  mfxStatus Unlock(mfxMemId mid, mfxFrameData* data) {
    return allocator->Unlock(allocator->pthis, mid, data);
  }

  static D3DSURFACE_DESC Desc(mfxMemId mid) {
    D3DSURFACE_DESC desc = {};
    // The cast holds because a memory id of this allocator is the surface pointer itself.
    EXPECT_EQ(static_cast<IDirect3DSurface9*>(mid)->GetDesc(&desc), S_OK);
    return desc;
  }

  std::unique_ptr<D3DDevice> d3d;
  std::unique_ptr<D3DFrameAllocator> allocator;
  D3DAllocatorParams params;
};

// Two references are the device's own and the allocator's. The test follows that count through
// repeated, rejected and empty configurations.
TEST_F(D3DFrameAllocatorTest, ConfigureHoldsOneReferenceOnTheManager) {
  EXPECT_EQ(References(d3d->manager), 2u);
  EXPECT_EQ(allocator->Configure(&params), MFX_ERR_NONE);  // the same manager: still one
  EXPECT_EQ(References(d3d->manager), 2u);

  // Parameters of another allocator's type, or none, are rejected and leave the earlier manager in
  // place, which the unchanged count shows.
  SysMemAllocatorParams wrong;
  EXPECT_EQ(allocator->Configure(&wrong), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(allocator->Configure(nullptr), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(References(d3d->manager), 2u);

  // Parameters without a manager are accepted and drop the reference, from 2 to 1. The lack shows
  // up later, when Alloc fails, and configuring again makes the allocator usable.
  D3DAllocatorParams none;
  EXPECT_EQ(allocator->Configure(&none), MFX_ERR_NONE);
  EXPECT_EQ(References(d3d->manager), 1u);
  mfxFrameAllocResponse response = EmptyResponse();
  EXPECT_EQ(Alloc(MakeRequest(kPoolType), &response), MFX_ERR_MEMORY_ALLOC);  // no manager
  EXPECT_EQ(allocator->Configure(&params), MFX_ERR_NONE);
  EXPECT_EQ(References(d3d->manager), 2u);
}

// Changes the manager while a pool from the old one is still out. The old surfaces survive the
// change and are freed afterwards through their own response.
TEST_F(D3DFrameAllocatorTest, ANewManagerGetsHandlesOfItsOwn) {
  mfxFrameAllocResponse first = EmptyResponse(), second = EmptyResponse();
  ASSERT_EQ(Alloc(MakeRequest(kPoolType), &first), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::OpenHandles(), 1u);

  IDirect3DDeviceManager9* other = nullptr;
  UINT token = 0;
  ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &other), S_OK);
  // The new manager is bound to the same device with the token it returned on creation; without
  // this step it would have no device to open handles on.
  ASSERT_EQ(other->ResetDevice(d3d->device, token), S_OK);
  D3DAllocatorParams otherParams;
  otherParams.deviceManager = other;
  ASSERT_EQ(allocator->Configure(&otherParams), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::OpenHandles(), 0u);  // closed on the manager that opened it
  EXPECT_EQ(References(d3d->manager), 1u);

  // The origin differs from that of the first request, so a new pool is made. Were the first pool
  // handed out again, no handle would be opened and the count below would stay 0.
  ASSERT_EQ(Alloc(MakeRequest(MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET |
                              MFX_MEMTYPE_EXTERNAL_FRAME),
                  &second),
            MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::OpenHandles(), 1u);
  EXPECT_EQ(Free(&first), MFX_ERR_NONE);
  EXPECT_EQ(Free(&second), MFX_ERR_NONE);
  // The allocator is deleted here rather than in TearDown, so that the count shows it gave up its
  // reference on the second manager before the test releases its own.
  allocator.reset();
  EXPECT_EQ(References(other), 1u);
  other->Release();
}

TEST_F(D3DFrameAllocatorTest, ThePoolRequestMakesDecoderTargetsOfTheRequestedSize) {
  mfxFrameAllocResponse response = EmptyResponse();
  // NumFrameMin plays no part: the suggested count is made.
  ASSERT_EQ(Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 1920, 1080, 4, 9), &response), MFX_ERR_NONE);
  EXPECT_EQ(response.NumFrameActual, 4);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 4u);
  EXPECT_TRUE(IsEqualGUID(d3dstandin::LastServiceId(), IID_IDirectXVideoDecoderService));
  d3dstandin::SurfaceRequest asked = d3dstandin::LastSurfaceRequest();
  EXPECT_EQ(asked.width, 1920u);
  EXPECT_EQ(asked.height, 1080u);
  // DXVA2 counts the back buffers beside the first surface, so 4 surfaces are asked for as 3.
  EXPECT_EQ(asked.backBuffers, 3u);
  EXPECT_EQ(static_cast<DWORD>(asked.format), MFX_FOURCC_NV12);
  EXPECT_EQ(asked.pool, D3DPOOL_DEFAULT);
  EXPECT_EQ(asked.usage, 0u);
  EXPECT_EQ(asked.dxvaType, static_cast<DWORD>(DXVA2_VideoDecoderRenderTarget));
  EXPECT_FALSE(asked.sharedHandle);
  for (int i = 0; i < 4; ++i) {
    D3DSURFACE_DESC desc = Desc(response.mids[i]);
    EXPECT_EQ(desc.Width, 1920u);
    EXPECT_EQ(desc.Height, 1080u);
    mfxHDL handle = nullptr;
    EXPECT_EQ(allocator->GetHDL(allocator->pthis, response.mids[i], &handle), MFX_ERR_NONE);
    EXPECT_EQ(handle, response.mids[i]);  // the memory id is the surface
  }
  EXPECT_EQ(Free(&response), MFX_ERR_NONE);
  // Free also clears the array pointer in the response, so the caller keeps no dangling ids.
  EXPECT_EQ(response.mids, nullptr);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 0u);
}

// Wine's decoder service answers E_NOTIMPL: the same surfaces come from the
// processor service, with a trace line that says so. Any other failure of the
// decoder service stays a failure.
TEST_F(D3DFrameAllocatorTest, WhereTheDecoderServiceMakesNoSurfacesTheProcessorServiceDoes) {
  d3dstandin::RefuseDecoderSurfaces();
  mfxFrameAllocResponse response = EmptyResponse();
  testing::internal::CaptureStdout();
  // The status is kept and checked after the capture has ended, because an ASSERT that returned
  // early would leave stdout captured.
  const mfxStatus status = Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 352, 288, 5, 3), &response);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nReturn on error: .\\d3d_frame_allocator\t138\n");
  ASSERT_EQ(status, MFX_ERR_NONE);
  EXPECT_EQ(response.NumFrameActual, 5);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 5u);
  // One handle for the decoder service, which stays open although it made no surfaces, and one for
  // the processor service.
  EXPECT_EQ(d3dstandin::OpenHandles(), 2u);
  EXPECT_TRUE(IsEqualGUID(d3dstandin::LastServiceId(), IID_IDirectXVideoProcessorService));
  const d3dstandin::SurfaceRequest asked = d3dstandin::LastSurfaceRequest();
  EXPECT_EQ(asked.backBuffers, 4u);
  EXPECT_EQ(static_cast<DWORD>(asked.format), MFX_FOURCC_NV12);
  EXPECT_EQ(asked.dxvaType, static_cast<DWORD>(DXVA2_VideoProcessorRenderTarget));
  for (int i = 0; i < 5; ++i) {
    const D3DSURFACE_DESC desc = Desc(response.mids[i]);
    EXPECT_EQ(desc.Width, 352u);
    EXPECT_EQ(desc.Height, 288u);
    EXPECT_EQ(static_cast<DWORD>(desc.Format), MFX_FOURCC_NV12);
  }
  mfxFrameData data = {};
  ASSERT_EQ(Lock(response.mids[0], &data), MFX_ERR_NONE);
  EXPECT_NE(data.Y, nullptr);
  // The chroma plane follows the 288 luma rows, so these surfaces map just like those of the
  // decoder service.
  EXPECT_EQ(data.UV, data.Y + data.Pitch * 288);
  EXPECT_EQ(Unlock(response.mids[0], &data), MFX_ERR_NONE);
  EXPECT_EQ(Free(&response), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 0u);

  d3dstandin::Reset();
  // An ordinary failure of the same call must not lead to the processor service: one CreateSurface
  // call and no trace output show that there was no second try.
  d3dstandin::FailCall(Call::CreateSurface);
  testing::internal::CaptureStdout();
  const mfxStatus refused = Alloc(MakeRequest(kPoolType), &response);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(refused, MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(d3dstandin::Calls(Call::CreateSurface), 1u);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 0u);
}

// The target flag alone does not decide. In these cases the processor service needs a VPP origin:
// YUY2 for the encoder stays with the decoder service despite its processor target. External NV12
// for VPP in also stays there, while the internal request for the same format does not.
TEST_F(D3DFrameAllocatorTest, TheServiceFollowsTheRequest) {
  constexpr mfxU16 kDecoderTarget = MFX_MEMTYPE_DXVA2_DECODER_TARGET;
  constexpr mfxU16 kProcessorTarget = MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET;
  struct Case {
    const char* what;
    mfxU16 type;
    mfxU32 fourCC;
    bool processor;
  } cases[] = {
      {"encoder pool", kPoolType, MFX_FOURCC_NV12, false},
      {"external NV12 for VPP in", MFX_MEMTYPE_FROM_VPPIN | kDecoderTarget | MFX_MEMTYPE_EXTERNAL_FRAME,
       MFX_FOURCC_NV12, false},
      {"internal NV12 for VPP in", MFX_MEMTYPE_FROM_VPPIN | kDecoderTarget | MFX_MEMTYPE_INTERNAL_FRAME,
       MFX_FOURCC_NV12, true},
      {"external YUY2 for VPP in", MFX_MEMTYPE_FROM_VPPIN | kProcessorTarget | MFX_MEMTYPE_EXTERNAL_FRAME,
       MFX_FOURCC_YUY2, true},
      {"external RGB4 for VPP out", MFX_MEMTYPE_FROM_VPPOUT | kProcessorTarget | MFX_MEMTYPE_EXTERNAL_FRAME,
       MFX_FOURCC_RGB4, true},
      {"external YUY2 for the encoder",
       MFX_MEMTYPE_FROM_ENCODE | kProcessorTarget | MFX_MEMTYPE_EXTERNAL_FRAME, MFX_FOURCC_YUY2, false},
      {"internal NV12 for the decoder", MFX_MEMTYPE_FROM_DECODE | kDecoderTarget | MFX_MEMTYPE_INTERNAL_FRAME,
       MFX_FOURCC_NV12, false},
  };
  for (const Case& c : cases) {
    mfxFrameAllocResponse response = EmptyResponse();
    ASSERT_EQ(Alloc(MakeRequest(c.type, c.fourCC), &response), MFX_ERR_NONE) << c.what;
    DWORD target = c.processor ? DXVA2_VideoProcessorRenderTarget : DXVA2_VideoDecoderRenderTarget;
    EXPECT_EQ(d3dstandin::LastSurfaceRequest().dxvaType, target) << c.what;
    // Freed before the next case, so that a pool still out cannot answer a later external request
    // and leave the surface request of an earlier case to be checked.
    EXPECT_EQ(Free(&response), MFX_ERR_NONE) << c.what;
  }
}

// Two requests for each service share a handle and a service object. They are internal requests,
// so each still gets surfaces of its own, unlike a repeated external request.
TEST_F(D3DFrameAllocatorTest, OneHandleAndOneServicePerKind) {
  constexpr mfxU16 kInternalDecode =
      MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_INTERNAL_FRAME;
  constexpr mfxU16 kInternalVpp =
      MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET | MFX_MEMTYPE_INTERNAL_FRAME;
  mfxFrameAllocResponse responses[4];
  for (auto& response : responses) response = EmptyResponse();
  ASSERT_EQ(Alloc(MakeRequest(kInternalDecode), &responses[0]), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(MakeRequest(kInternalDecode), &responses[1]), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::Calls(Call::OpenDeviceHandle), 1u);
  EXPECT_EQ(d3dstandin::Calls(Call::GetVideoService), 1u);
  ASSERT_EQ(Alloc(MakeRequest(kInternalVpp), &responses[2]), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(MakeRequest(kInternalVpp), &responses[3]), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::Calls(Call::OpenDeviceHandle), 2u);
  EXPECT_EQ(d3dstandin::Calls(Call::GetVideoService), 2u);
  EXPECT_EQ(d3dstandin::Calls(Call::CreateSurface), 4u);
  EXPECT_EQ(d3dstandin::OpenHandles(), 2u);
  // Four requests of four surfaces each; freeing one response takes the number from 16 to 12.
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 16u);
  EXPECT_EQ(Free(&responses[1]), MFX_ERR_NONE);
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 12u);
  // The rest goes with the allocator, handles first.
  allocator.reset();
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 0u);
  EXPECT_EQ(d3dstandin::Calls(Call::CloseDeviceHandle), 2u);
}

TEST_F(D3DFrameAllocatorTest, EveryFourCCOfTheTableGetsItsSurfaceFormat) {
  struct Case {
    mfxU32 fourCC;
    DWORD format;
  } cases[] = {
      {MFX_FOURCC_NV12, MFX_FOURCC_NV12}, {MFX_FOURCC_YV12, MFX_FOURCC_YV12}, {MFX_FOURCC_YUY2, D3DFMT_YUY2},
      {MFX_FOURCC_RGB3, D3DFMT_R8G8B8},   {MFX_FOURCC_RGB4, D3DFMT_A8R8G8B8}, {MFX_FOURCC_P8, D3DFMT_P8},
  };
  for (const Case& c : cases) {
    mfxFrameAllocResponse response = EmptyResponse();
    ASSERT_EQ(Alloc(MakeRequest(kPoolType, c.fourCC, 64, 48, 2), &response), MFX_ERR_NONE) << c.fourCC;
    // Looks at the second surface, so the format is checked on a back buffer and not just on the
    // first one.
    EXPECT_EQ(static_cast<DWORD>(Desc(response.mids[1]).Format), c.format);
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
  }
  // The casts give the list a single element type, which the loop needs to deduce it.
  for (mfxU32 fourCC : {mfxU32(MFX_FOURCC_P010), mfxU32(MFX_FOURCC_AYUV), mfxU32(0)}) {
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(Alloc(MakeRequest(kPoolType, fourCC), &response), MFX_ERR_MEMORY_ALLOC) << fourCC;
  }
  // One call for each of the six known formats. The three unknown ones were refused before the
  // service was asked for a surface.
  EXPECT_EQ(d3dstandin::Calls(Call::CreateSurface), 6u);
}

TEST_F(D3DFrameAllocatorTest, RequestsWithoutAVideoTargetAreRefused) {
  // The first type has an origin but asks for system memory; the second has a video target but no
  // origin.
  for (mfxU16 type :
       {mfxU16(MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME),
        mfxU16(MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME)}) {
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(Alloc(MakeRequest(type), &response), MFX_ERR_UNSUPPORTED) << type;
  }
  // The type is checked before the device is touched, so a refused request opens no handle.
  EXPECT_EQ(d3dstandin::Calls(Call::OpenDeviceHandle), 0u);
}

// Makes each platform call on the way to a surface fail in turn, then repeats the request on the
// same allocator to show that the failure left it usable.
TEST_F(D3DFrameAllocatorTest, AFailingPlatformCallLeavesNothingBehind) {
  for (Call call : {Call::OpenDeviceHandle, Call::GetVideoService, Call::CreateSurface}) {
    SCOPED_TRACE(static_cast<int>(call));
    // Handle and service are kept once obtained, so an allocator that had already made a pool
    // would skip the first two calls and never meet the failure.
    allocator = std::make_unique<D3DFrameAllocator>();  // no handle open yet
    ASSERT_EQ(allocator->Configure(&params), MFX_ERR_NONE);
    d3dstandin::Reset();
    d3dstandin::FailCall(call);
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(Alloc(MakeRequest(kPoolType), &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(d3dstandin::LiveSurfaces(), 0u);
    // A handle whose service could not be had is closed again.
    EXPECT_EQ(d3dstandin::OpenHandles(), call == Call::CreateSurface ? 1u : 0u);
    EXPECT_EQ(References(d3d->manager), 2u);
    // The slot stayed free: the same request succeeds once the platform does.
    d3dstandin::Reset();
    ASSERT_EQ(Alloc(MakeRequest(kPoolType), &response), MFX_ERR_NONE);
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
  }
}

TEST_F(D3DFrameAllocatorTest, MappingGivesPlanesFromTheLockedPitch) {
  // A forcedPitch of 0 leaves the natural pitch, which in these cases is the row size rounded up
  // to a multiple of 64: 1000 gives 1024, 720 gives 768 and 100 gives 128.
  struct Case {
    const char* what;
    mfxU32 fourCC;
    mfxU16 width, height;
    UINT forcedPitch;
    mfxU16 pitch;
    // For NV12, U is at pitch x height and V one byte on: 1024 x 100 = 102400. YV12 stores V
    // first, at 768 x 480 = 368640, and U after a quarter-size plane of 384 x 240 = 92160 bytes.
    // YUY2 interleaves Y, U, Y, V, which gives 1 and 3.
    ptrdiff_t y, u, v;  // offsets from the locked bits; -1: null
  } cases[] = {
      // The 1088 / 2048 example: UV at 2048 x 1088.
      {"NV12", MFX_FOURCC_NV12, 1920, 1088, 2048, 2048, 0, 2228224, 2228225},
      {"NV12 natural pitch", MFX_FOURCC_NV12, 1000, 100, 0, 1024, 0, 102400, 102401},
      {"YV12", MFX_FOURCC_YV12, 720, 480, 0, 768, 0, 368640 + 92160, 368640},
      {"YUY2", MFX_FOURCC_YUY2, 640, 480, 0, 1280, 0, 1, 3},
      {"P8", MFX_FOURCC_P8, 100, 20, 0, 128, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before Alloc so that it is in force when the surface is made; the 0 of later cases also
    // undoes the 2048 of the first.
    d3dstandin::ForcePitch(c.forcedPitch);
    mfxFrameAllocResponse response = EmptyResponse();
    ASSERT_EQ(Alloc(MakeRequest(kPoolType, c.fourCC, c.width, c.height, 1), &response), MFX_ERR_NONE);
    mfxMemId mid = response.mids[0];
    mfxFrameData data = EmptyData();
    mfxU8 alpha = 0;
    // None of these formats has an alpha plane, so Lock must leave the caller's pointer as it was.
    data.A = &alpha;
    ASSERT_EQ(Lock(mid, &data), MFX_ERR_NONE);
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 1u);
    EXPECT_EQ(data.Pitch, c.pitch);
    // Kept aside because Unlock clears data.Y, and the address is compared again at the end.
    mfxU8* bits = data.Y;
    if (c.u < 0) {
      EXPECT_EQ(data.U, nullptr);
      EXPECT_EQ(data.V, nullptr);
    } else {
      EXPECT_EQ(Offset(bits, data.U), c.u);
      EXPECT_EQ(Offset(bits, data.V), c.v);
    }
    EXPECT_EQ(data.A, &alpha);
    // A mark written through the mapping, to be found again when the surface is locked directly.
    bits[0] = 0x5A;

    EXPECT_EQ(Unlock(mid, &data), MFX_ERR_NONE);
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
    EXPECT_EQ(data.Pitch, 0);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.U, nullptr);
    EXPECT_EQ(data.V, nullptr);
    // The planes were the surface's own memory.
    D3DLOCKED_RECT locked = {};
    // Goes past the allocator to the surface. This lock would fail if Unlock had left the surface
    // locked.
    ASSERT_EQ(static_cast<IDirect3DSurface9*>(mid)->LockRect(&locked, nullptr, 0), S_OK);
    EXPECT_EQ(locked.pBits, bits);
    EXPECT_EQ(static_cast<mfxU8*>(locked.pBits)[0], 0x5A);
    static_cast<IDirect3DSurface9*>(mid)->UnlockRect();
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
  }
}

// The byte order in memory is B, G, R, so G and R lie 1 and 2 bytes after B. A stays null, for
// RGB4 as well.
TEST_F(D3DFrameAllocatorTest, RgbPlanesStartWithBlue) {
  for (mfxU32 fourCC : {mfxU32(MFX_FOURCC_RGB3), mfxU32(MFX_FOURCC_RGB4)}) {
    mfxFrameAllocResponse response = EmptyResponse();
    ASSERT_EQ(Alloc(MakeRequest(kPoolType, fourCC, 100, 10, 1), &response), MFX_ERR_NONE);
    mfxFrameData data = EmptyData();
    ASSERT_EQ(Lock(response.mids[0], &data), MFX_ERR_NONE);
    EXPECT_EQ(Offset(data.B, data.G), 1);
    EXPECT_EQ(Offset(data.B, data.R), 2);
    EXPECT_EQ(data.A, nullptr);
    // 100 pixels of 3 bytes make 300, rounded up to 320; of 4 bytes they make 400, rounded up to
    // 448.
    EXPECT_EQ(data.Pitch, fourCC == MFX_FOURCC_RGB3 ? 320 : 448);
    EXPECT_EQ(Unlock(response.mids[0], nullptr), MFX_ERR_NONE);  // unlocks without data
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
    EXPECT_EQ(Free(&response), MFX_ERR_NONE);
  }
}

// Goes through the ways Lock can fail, and checks afterwards that no lock is left and that data
// still has no plane pointers.
TEST_F(D3DFrameAllocatorTest, MappingFailuresLeaveTheSurfaceUnlocked) {
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 1), &response), MFX_ERR_NONE);
  mfxMemId mid = response.mids[0];
  mfxFrameData data = EmptyData();
  // A missing memory id and a missing data structure give different codes.
  EXPECT_EQ(Lock(nullptr, &data), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(Lock(mid, nullptr), MFX_ERR_LOCK_MEMORY);
  for (Call call : {Call::GetDesc, Call::LockRect}) {
    d3dstandin::FailCall(call);
    EXPECT_EQ(Lock(mid, &data), MFX_ERR_LOCK_MEMORY) << static_cast<int>(call);
    d3dstandin::Reset();
  }
  // Locked by someone else already.
  D3DLOCKED_RECT locked;
  // A surface cannot be locked a second time while it is locked, so the allocator's own LockRect
  // fails here.
  ASSERT_EQ(static_cast<IDirect3DSurface9*>(mid)->LockRect(&locked, nullptr, 0), S_OK);
  EXPECT_EQ(Lock(mid, &data), MFX_ERR_LOCK_MEMORY);
  static_cast<IDirect3DSurface9*>(mid)->UnlockRect();
  EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
  EXPECT_EQ(data.Y, nullptr);
  EXPECT_EQ(Free(&response), MFX_ERR_NONE);

  // A format the mapping does not know is refused before locking.
  IDirect3DSurface9* xrgb = MakeSurface(d3d->manager, 64, 64, D3DFMT_X8R8G8B8);
  ASSERT_NE(xrgb, nullptr);
  // Clears the call counts, since the mappings above have already used LockRect.
  d3dstandin::Reset();
  EXPECT_EQ(Lock(xrgb, &data), MFX_ERR_LOCK_MEMORY);
  EXPECT_EQ(d3dstandin::Calls(Call::LockRect), 0u);
  xrgb->Release();
}

// mfxFrameData holds the pitch in 16 bits, where 70000 would turn into 4464. The pitch is known
// only once the surface is locked, so the refusal has to unlock it again.
TEST_F(D3DFrameAllocatorTest, APitchBeyondSixteenBitsIsRefusedAndUnlocked) {
  d3dstandin::ForcePitch(70000);
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 16, 1), &response), MFX_ERR_NONE);
  mfxFrameData data = EmptyData();
  EXPECT_EQ(Lock(response.mids[0], &data), MFX_ERR_LOCK_MEMORY);
  EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
  EXPECT_EQ(data.Pitch, 0);
  EXPECT_EQ(data.Y, nullptr);
  d3dstandin::ForcePitch(65472);  // the widest pitch that fits
  mfxFrameAllocResponse wide = EmptyResponse();
  // The type differs from the first request, whose pool is still out, so a new surface is made
  // under the new pitch. With 64 more, the pitch would be 65536 and no longer fit.
  ASSERT_EQ(Alloc(MakeRequest(MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET, MFX_FOURCC_NV12, 64,
                              16, 1),
                  &wide),
            MFX_ERR_NONE);
  ASSERT_EQ(Lock(wide.mids[0], &data), MFX_ERR_NONE);
  EXPECT_EQ(data.Pitch, 65472);
  EXPECT_EQ(Offset(data.Y, data.UV), 65472 * 16);
  EXPECT_EQ(Unlock(wide.mids[0], &data), MFX_ERR_NONE);
  EXPECT_EQ(Free(&wide), MFX_ERR_NONE);
  EXPECT_EQ(Free(&response), MFX_ERR_NONE);
}

// GetHDL passes a null id through as a null handle and reports success; the starting value of 1
// proves that the handle was written. Only the missing output pointer is an error there, whereas
// Unlock refuses a null id.
TEST_F(D3DFrameAllocatorTest, HandlesAndUnmapping) {
  mfxHDL handle = reinterpret_cast<mfxHDL>(1);
  EXPECT_EQ(allocator->GetHDL(allocator->pthis, nullptr, &handle), MFX_ERR_NONE);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(allocator->GetHDL(allocator->pthis, nullptr, nullptr), MFX_ERR_INVALID_HANDLE);
  mfxFrameData data = EmptyData();
  EXPECT_EQ(Unlock(nullptr, &data), MFX_ERR_INVALID_HANDLE);
}

TEST_F(D3DFrameAllocatorTest, DeletingReleasesOutstandingSurfaces) {
  mfxFrameAllocResponse shared = EmptyResponse(), again = EmptyResponse(), internal = EmptyResponse();
  ASSERT_EQ(Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 5), &shared), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 5), &again), MFX_ERR_NONE);
  // The repeated external request gets the first pool back instead of five more surfaces.
  EXPECT_EQ(again.mids, shared.mids);
  ASSERT_EQ(Alloc(MakeRequest(MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET |
                                  MFX_MEMTYPE_INTERNAL_FRAME,
                              MFX_FOURCC_RGB4, 32, 32, 3),
                  &internal),
            MFX_ERR_NONE);
  // Five in the shared pool and three internal ones. No response is freed, so the release is left
  // to the allocator's destructor.
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 8u);
  allocator.reset();
  EXPECT_EQ(d3dstandin::LiveSurfaces(), 0u);
}

}  // namespace

// The Direct3D / DXVA2 stand-ins themselves: what they record, how they
// refuse bad calls, their surface memory and the failures on demand.
#include <gtest/gtest.h>
#include <stdint.h>

#include "tests/support/d3d_test_support.h"

namespace {

using d3dstandin::Call;

constexpr D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

class D3DStandInTest : public testing::Test {
 protected:
  void SetUp() override {
    d3dstandin::Reset();
    // Starting from zero makes the counts in TearDown belong to this test alone.
    ASSERT_EQ(d3dstandin::LiveObjects(), 0u);
  }
  void TearDown() override {
    // Everything a test creates, D3DDevice included, must be released by the time its body ends; a
    // missed Release fails here, before Reset clears the record.
    EXPECT_EQ(d3dstandin::LiveObjects(), 0u);
    EXPECT_EQ(d3dstandin::OpenHandles(), 0u);
    d3dstandin::Reset();
  }
};

TEST_F(D3DStandInTest, DeviceSetUpRecordsWhatWasAsked) {
  EXPECT_EQ(Direct3DCreate9(31), nullptr);
  // The version is recorded even though the call was refused.
  EXPECT_EQ(d3dstandin::LastSdkVersion(), 31u);
  POINT origin = {0, 0};
  HWND window = WindowFromPoint(origin);
  EXPECT_EQ(window, d3dstandin::DesktopWindow());
  EXPECT_EQ(d3dstandin::Calls(Call::WindowFromPoint), 1u);

  D3DDevice d3d;
  ASSERT_NE(d3d.manager, nullptr);
  d3dstandin::DeviceRequest asked = d3dstandin::LastDeviceRequest();
  EXPECT_EQ(asked.adapter, 0u);
  EXPECT_EQ(asked.deviceType, D3DDEVTYPE_HAL);
  EXPECT_EQ(asked.behaviorFlags, 0x26u);
  EXPECT_EQ(asked.present.Flags, static_cast<DWORD>(D3DPRESENTFLAG_VIDEO));
  EXPECT_EQ(asked.present.BackBufferFormat, D3DFMT_X8R8G8B8);
  EXPECT_EQ(d3dstandin::LastResetDevice(), d3d.device);
  // The manager must have been given the very token it handed out on creation, since ResetDevice
  // checks it, as the calls at the end of this test show.
  EXPECT_EQ(d3dstandin::LastResetToken(), d3d.token);
  // The manager holds the device, the device its Direct3D object.
  EXPECT_EQ(References(d3d.device), 2u);
  EXPECT_EQ(References(d3d.direct3d), 2u);
  // A wrong token and a null device are tried separately, each with the other argument valid, so
  // each check is proved on its own.
  EXPECT_EQ(d3d.manager->ResetDevice(d3d.device, d3d.token + 1), E_INVALIDARG);
  EXPECT_EQ(d3d.manager->ResetDevice(nullptr, d3d.token), E_INVALIDARG);
}

TEST_F(D3DStandInTest, InterfacesAnswerForThemselvesOnly) {
  D3DDevice d3d;
  void* out = nullptr;
  ASSERT_EQ(d3d.manager->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(d3d.manager));
  // A successful QueryInterface adds a reference, which has to be given back or the object
  // outlives the test.
  static_cast<IUnknown*>(out)->Release();
  ASSERT_EQ(d3d.manager->QueryInterface(IID_IDirect3DDeviceManager9, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(d3d.manager->QueryInterface(IID_IDirect3DDevice9, &out), E_NOINTERFACE);
  // The pointer still held the interface released above, so null here proves that a refusal
  // overwrites it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(d3d.device->QueryInterface(IID_IDirect3DDevice9, nullptr), E_POINTER);

  HANDLE handle = nullptr;
  ASSERT_EQ(d3d.manager->OpenDeviceHandle(&handle), S_OK);
  ASSERT_EQ(d3d.manager->GetVideoService(handle, IID_IDirectXVideoProcessorService, &out), S_OK);
  // Kept in its own variable because out is reused by the queries that follow.
  auto* service = static_cast<IDirectXVideoProcessorService*>(out);
  ASSERT_EQ(service->QueryInterface(IID_IDirectXVideoAccelerationService, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(service->QueryInterface(IID_IDirectXVideoDecoderService, &out), E_NOINTERFACE);
  // Each service makes only its own kind of target.
  IDirect3DSurface9* surface = nullptr;
  // The decoder's render target is asked of the processor service; the other arguments match those
  // the decoder service accepts in the failure test below.
  EXPECT_EQ(service->CreateSurface(64, 64, 0, kNV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                                   &surface, nullptr),
            E_INVALIDARG);
  service->Release();
  // The handle is still open here, so the refusal is about the interface; after the close, the
  // same method answers E_HANDLE even for an interface it supports.
  EXPECT_EQ(d3d.manager->GetVideoService(handle, IID_IDirect3D9, &out), E_NOINTERFACE);
  EXPECT_EQ(d3d.manager->CloseDeviceHandle(handle), S_OK);
  EXPECT_EQ(d3d.manager->CloseDeviceHandle(handle), E_HANDLE);
  EXPECT_EQ(d3d.manager->GetVideoService(handle, IID_IDirectXVideoDecoderService, &out), E_HANDLE);
}

TEST_F(D3DStandInTest, AManagerWithoutDeviceOpensNoHandle) {
  IDirect3DDeviceManager9* manager = nullptr;
  UINT token = 0;
  ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
  HANDLE handle = nullptr;
  // The manager was created but ResetDevice was never called, so there is no device to hand out.
  EXPECT_EQ(manager->OpenDeviceHandle(&handle), DXVA2_E_NOT_INITIALIZED);
  manager->Release();
}

TEST_F(D3DStandInTest, SurfacesArePaddedMemoryLockedOneAtATime) {
  D3DDevice d3d;
  // The width is no multiple of the pitch's alignment and the height is odd, so both row padding
  // and the rounding of the chroma height are exercised.
  IDirect3DSurface9* surface = MakeSurface(d3d.manager, 1000, 101, kNV12);
  ASSERT_NE(surface, nullptr);
  D3DLOCKED_RECT locked = {};
  ASSERT_EQ(surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK), S_OK);
  EXPECT_EQ(locked.Pitch, 1024);
  // Luma and chroma below it: pitch x (height + height / 2), every byte ours.
  uint8_t* bits = static_cast<uint8_t*>(locked.pBits);
  // The last byte is at 1024 x 151 - 1 = 154623, as 101 / 2 rounds down to 50 chroma rows. Writing
  // it and reading byte 0 touches both ends of the memory.
  bits[1024 * (101 + 50) - 1] = 1;
  EXPECT_EQ(bits[0], 0);
  D3DLOCKED_RECT second;
  // The second lock is refused while the first holds, and the count stays at one; after the
  // unlock, another unlock is refused too.
  EXPECT_EQ(surface->LockRect(&second, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(d3dstandin::LockedSurfaces(), 1u);
  EXPECT_EQ(surface->UnlockRect(), S_OK);
  EXPECT_EQ(surface->UnlockRect(), D3DERR_INVALIDCALL);

  RECT rect = {8, 2, 16, 4};
  ASSERT_EQ(surface->LockRect(&second, &rect, 0), S_OK);
  // A partial lock points at the rectangle's top left corner: two rows of 1024 plus 8 luma bytes,
  // 2056 from the start. The difference also shows that the memory did not move between locks.
  EXPECT_EQ(static_cast<uint8_t*>(second.pBits) - bits, 2 * 1024 + 8);
  EXPECT_EQ(surface->UnlockRect(), S_OK);
  // The right edge of 1001 would fit the 1024-byte pitch but not the 1000-pixel picture, and the
  // picture's size decides.
  RECT outside = {0, 0, 1001, 4};
  EXPECT_EQ(surface->LockRect(&second, &outside, 0), D3DERR_INVALIDCALL);
  surface->Release();

  // A forced pitch narrower than a row cannot be made.
  d3dstandin::ForcePitch(512);
  EXPECT_EQ(MakeSurface(d3d.manager, 1000, 16, kNV12), nullptr);
  d3dstandin::ForcePitch(4096);
  // YUY2 takes two bytes a pixel, so a row needs 2000 bytes and fits the forced 4096. It has no
  // separate chroma plane, which makes the last byte 4096 x 16 - 1.
  surface = MakeSurface(d3d.manager, 1000, 16, D3DFMT_YUY2);
  ASSERT_NE(surface, nullptr);
  ASSERT_EQ(surface->LockRect(&locked, nullptr, 0), S_OK);
  EXPECT_EQ(locked.Pitch, 4096);
  static_cast<uint8_t*>(locked.pBits)[4096 * 16 - 1] = 1;
  surface->UnlockRect();
  surface->Release();
  EXPECT_EQ(MakeSurface(d3d.manager, 16, 16, D3DFMT_UNKNOWN), nullptr);
}

TEST_F(D3DStandInTest, EveryCallFailsOnDemand) {
  // Runs the whole chain of the device set-up and a surface lock; returns
  // the first call that failed, or Call::Count.
  auto chain = []() -> Call {
    // Count stands for no failure. The else-if chain stops at the first failing call, so later
    // pointers stay null and the clean-up can tell what was made.
    Call failed = Call::Count;
    IDirect3D9* direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    IDirect3DDevice9* device = nullptr;
    IDirect3DDeviceManager9* manager = nullptr;
    IDirectXVideoDecoderService* service = nullptr;
    IDirect3DSurface9* surface = nullptr;
    HANDLE handle = nullptr;
    UINT token = 0;
    D3DPRESENT_PARAMETERS present = {};
    D3DSURFACE_DESC desc;
    D3DLOCKED_RECT locked;
    void* out = nullptr;
    if (!direct3d)
      failed = Call::Direct3DCreate9;
    else if (FAILED(direct3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0x26, &present, &device)))
      failed = Call::CreateDevice;
    else if (FAILED(DXVA2CreateDirect3DDeviceManager9(&token, &manager)))
      failed = Call::CreateManager;
    else if (FAILED(manager->ResetDevice(device, token)))
      failed = Call::ResetDevice;
    else if (FAILED(manager->OpenDeviceHandle(&handle)))
      failed = Call::OpenDeviceHandle;
    else if (FAILED(manager->GetVideoService(handle, IID_IDirectXVideoDecoderService, &out)))
      failed = Call::GetVideoService;
    else if (service = static_cast<IDirectXVideoDecoderService*>(out),
             FAILED(service->CreateSurface(16, 16, 0, kNV12, D3DPOOL_DEFAULT, 0,
                                           DXVA2_VideoDecoderRenderTarget, &surface, nullptr)))
      failed = Call::CreateSurface;
    else if (FAILED(surface->GetDesc(&desc)))
      failed = Call::GetDesc;
    else if (FAILED(surface->LockRect(&locked, nullptr, 0)))
      failed = Call::LockRect;
    else
      surface->UnlockRect();
    // Runs after failures too, releasing just what exists. The handle is closed while the manager
    // that issued it is still alive.
    if (surface) surface->Release();
    if (service) service->Release();
    if (handle) manager->CloseDeviceHandle(handle);
    if (manager) manager->Release();
    if (device) device->Release();
    if (direct3d) direct3d->Release();
    return failed;
  };
  // With no failure requested the chain must succeed, or the results in the loop would prove
  // nothing.
  EXPECT_EQ(chain(), Call::Count);
  for (Call call :
       {Call::Direct3DCreate9, Call::CreateDevice, Call::CreateManager, Call::ResetDevice,
        Call::OpenDeviceHandle, Call::GetVideoService, Call::CreateSurface, Call::GetDesc, Call::LockRect}) {
    // Drops the previous round's failure, so that an earlier call in the chain cannot fail first.
    d3dstandin::Reset();
    d3dstandin::FailCall(call);
    EXPECT_EQ(chain(), call) << static_cast<int>(call);
    // A chain broken off at any step must still release what it had made.
    EXPECT_EQ(d3dstandin::LiveObjects(), 0u) << static_cast<int>(call);
  }
  // A failure can wait for a number of successful calls.
  d3dstandin::Reset();
  // The 1 lets one lock succeed. The first chain therefore completes, the second fails at its
  // lock, and the third shows that the failure lasts until Reset.
  d3dstandin::FailCall(Call::LockRect, 1);
  EXPECT_EQ(chain(), Call::Count);
  EXPECT_EQ(chain(), Call::LockRect);
  EXPECT_EQ(chain(), Call::LockRect);
  d3dstandin::Reset();
  EXPECT_EQ(chain(), Call::Count);
}

}  // namespace

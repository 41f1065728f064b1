// The DXVA2 device manager and the two video services it hands out.
#include <stdint.h>

#include <mutex>
#include <new>
#include <vector>

#include "platform/d3d/com_object.h"
#include "platform/d3d/surface.h"

namespace d3dstandin {
namespace {

// One template serves both services because their interfaces add no methods: `processor` selects
// the render targets accepted, and `id` the specific interface answered to.
template <class Interface>
class VideoService final : public ComObject<Interface> {
 public:
  VideoService(IDirect3DDevice9* device, const IID& id, bool processor)
      : ComObject<Interface>(Kind::Service), device(device), id(id), processor(processor) {
    // The service keeps its own reference, so its device stays alive after the manager is reset to
    // another one or released.
    device->AddRef();
  }

  HRESULT CreateSurface(UINT Width, UINT Height, UINT BackBuffers, D3DFORMAT Format, D3DPOOL Pool,
                        DWORD Usage, DWORD DxvaType, IDirect3DSurface9** ppSurface,
                        HANDLE* pSharedHandle) override {
    // Entering and recording come before the argument checks, so a refused request is reported as
    // well.
    bool fail = Enter(Call::CreateSurface);
    RecordSurfaceRequest(
        {Width, Height, BackBuffers, Format, Pool, Usage, DxvaType, pSharedHandle != nullptr});
    if (!ppSurface) return E_POINTER;
    // Each service makes only its own kind of render target.
    bool typeFits = processor ? (DxvaType == DXVA2_VideoProcessorRenderTarget ||
                                 DxvaType == DXVA2_VideoSoftwareRenderTarget)
                              : DxvaType == DXVA2_VideoDecoderRenderTarget;
    // BackBuffers counts the surfaces beyond the first. UINT32_MAX would wrap to 0 in the addition
    // below, and the call would succeed without making a surface.
    if (!typeFits || BackBuffers == UINT32_MAX) return E_INVALIDARG;
    if (fail) return D3DERR_OUTOFVIDEOMEMORY;
    if (!processor && DecoderSurfacesRefused()) return E_NOTIMPL;
    // With BackBuffers at 3 this writes four pointers, so ppSurface must have room for BackBuffers
    // + 1.
    return CreateSurfaces(device, Width, Height, BackBuffers + 1, Format, Pool, ppSurface);
  }

 private:
  ~VideoService() override { device->Release(); }
  bool Answers(REFIID riid) const override {
    return IsEqualGUID(riid, id) || IsEqualGUID(riid, IID_IDirectXVideoAccelerationService);
  }

  IDirect3DDevice9* device;
  const IID id;
  const bool processor;
};

// Ties a device to the handles through which video services are requested. The mutex guards the
// device pointer, the handle list and the handle counter; the token is fixed at construction and
// is compared without it.
class DeviceManager final : public ComObject<IDirect3DDeviceManager9> {
 public:
  explicit DeviceManager(UINT token) : ComObject(Kind::Manager), token(token) {}

  HRESULT ResetDevice(IDirect3DDevice9* pDevice, UINT resetToken) override {
    bool fail = Enter(Call::ResetDevice);
    RecordReset(pDevice, resetToken);
    if (!pDevice || resetToken != token) return E_INVALIDARG;
    if (fail) return E_FAIL;
    std::lock_guard<std::mutex> guard(mutex);
    // The new reference is taken before the old one is dropped: if the same device is set again,
    // releasing first could destroy it.
    pDevice->AddRef();
    if (device) device->Release();
    device = pDevice;
    return S_OK;
  }

  HRESULT OpenDeviceHandle(HANDLE* phDevice) override {
    bool fail = Enter(Call::OpenDeviceHandle);
    if (!phDevice) return E_POINTER;
    std::lock_guard<std::mutex> guard(mutex);
    if (!device) return DXVA2_E_NOT_INITIALIZED;
    if (fail) return E_FAIL;
    // The counter is raised before use, so the first handle is 1 and not null. Closing does not
    // lower it, so the next handle differs from one just closed.
    HANDLE handle = reinterpret_cast<HANDLE>(++lastHandle);
    // A COM method answers a status; no exception may leave it.
    try {
      handles.push_back(handle);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    // Reported only after the handle is stored, so a failed push_back leaves the open count
    // unchanged.
    HandlesChanged(1);
    *phDevice = handle;
    return S_OK;
  }

  HRESULT CloseDeviceHandle(HANDLE hDevice) override {
    Enter(Call::CloseDeviceHandle);
    std::lock_guard<std::mutex> guard(mutex);
    // A handle is stored once, so the search ends at the first match and the index is not used
    // after the erase. Closing the same handle again finds nothing and answers E_HANDLE.
    for (size_t i = 0; i < handles.size(); ++i) {
      if (handles[i] != hDevice) continue;
      handles.erase(handles.begin() + i);
      HandlesChanged(-1);
      return S_OK;
    }
    return E_HANDLE;
  }

  HRESULT GetVideoService(HANDLE hDevice, REFIID riid, void** ppService) override {
    bool fail = Enter(Call::GetVideoService);
    RecordServiceId(riid);
    if (!ppService) return E_POINTER;
    *ppService = nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    // An open handle also proves that a device is set: OpenDeviceHandle refuses without one, and
    // ResetDevice replaces the device but never clears it. The services below can therefore call
    // AddRef on it unchecked.
    if (!Open(hDevice)) return E_HANDLE;
    if (fail) return E_FAIL;
    if (IsEqualGUID(riid, IID_IDirectXVideoDecoderService)) {
      // Built while the mutex is held, so a concurrent ResetDevice cannot release the device
      // before the service has its own reference.
      auto* service = new (std::nothrow)
          VideoService<IDirectXVideoDecoderService>(device, IID_IDirectXVideoDecoderService, false);
      if (!service) return E_OUTOFMEMORY;
      *ppService = static_cast<IDirectXVideoDecoderService*>(service);
      return S_OK;
    }
    if (IsEqualGUID(riid, IID_IDirectXVideoProcessorService)) {
      auto* service = new (std::nothrow)
          VideoService<IDirectXVideoProcessorService>(device, IID_IDirectXVideoProcessorService, true);
      if (!service) return E_OUTOFMEMORY;
      *ppService = static_cast<IDirectXVideoProcessorService*>(service);
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 private:
  ~DeviceManager() override {
    // Handles left open are taken off the count here. The size is cast to int before it is negated
    // because size_t is unsigned.
    HandlesChanged(-static_cast<int>(handles.size()));
    if (device) device->Release();
  }
  bool Answers(REFIID riid) const override { return IsEqualGUID(riid, IID_IDirect3DDeviceManager9); }
  bool Open(HANDLE handle) const {
    for (HANDLE open : handles)
      if (open == handle) return true;
    return false;
  }

  const UINT token;
  std::mutex mutex;
  IDirect3DDevice9* device = nullptr;
  std::vector<HANDLE> handles;
  uintptr_t lastHandle = 0;
};

// Shared by all managers and atomic, so managers created on different threads get different
// tokens. The first one gets 0x4B46.
std::atomic<UINT> lastToken{0x4B45};

}  // namespace
}  // namespace d3dstandin

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT* pResetToken, IDirect3DDeviceManager9** ppDeviceManager) {
  bool fail = d3dstandin::Enter(d3dstandin::Call::CreateManager);
  if (!pResetToken || !ppDeviceManager) return E_POINTER;
  *ppDeviceManager = nullptr;
  if (fail) return E_FAIL;
  UINT token = ++d3dstandin::lastToken;
  d3dstandin::DeviceManager* manager = new (std::nothrow) d3dstandin::DeviceManager(token);
  // Returning here leaves *pResetToken untouched; the token is written only once its manager
  // exists.
  if (!manager) return E_OUTOFMEMORY;
  *pResetToken = token;
  *ppDeviceManager = manager;
  return S_OK;
}

// A Direct3D device and DXVA2 manager on the stand-ins, for allocator tests,
// and the check that a test released every reference it caused.
#ifndef KESTREL_TESTS_SUPPORT_D3D_TEST_SUPPORT_H
#define KESTREL_TESTS_SUPPORT_D3D_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include "platform/d3d.h"
#include "tests/support/d3d_control.h"

struct D3DDevice {
  IDirect3D9* direct3d = nullptr;
  IDirect3DDevice9* device = nullptr;
  IDirect3DDeviceManager9* manager = nullptr;
  UINT token = 0;

  D3DDevice() {
    direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!direct3d) return;
    D3DPRESENT_PARAMETERS present = {};
    present.BackBufferFormat = D3DFMT_X8R8G8B8;
    present.BackBufferCount = 1;
    present.SwapEffect = D3DSWAPEFFECT_DISCARD;
    present.Windowed = TRUE;
    present.Flags = D3DPRESENTFLAG_VIDEO;
    present.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    if (FAILED(direct3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, 0x26, &present, &device)))
      return;
    if (FAILED(DXVA2CreateDirect3DDeviceManager9(&token, &manager))) return;
    if (FAILED(manager->ResetDevice(device, token))) {
      manager->Release();
      manager = nullptr;
    }
  }
  ~D3DDevice() {
    if (manager) manager->Release();
    if (device) device->Release();
    if (direct3d) direct3d->Release();
  }
  D3DDevice(const D3DDevice&) = delete;
  D3DDevice& operator=(const D3DDevice&) = delete;
};

// References held on `object`, without changing them.
inline ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Surfaces made straight through a service, for formats the allocator would
// not ask for.
inline IDirect3DSurface9* MakeSurface(IDirect3DDeviceManager9* manager, UINT width, UINT height,
                                      D3DFORMAT format) {
  HANDLE handle = nullptr;
  IDirect3DSurface9* surface = nullptr;
  if (FAILED(manager->OpenDeviceHandle(&handle))) return nullptr;
  void* service = nullptr;
  if (SUCCEEDED(manager->GetVideoService(handle, IID_IDirectXVideoDecoderService, &service))) {
    auto* decoder = static_cast<IDirectXVideoDecoderService*>(service);
    decoder->CreateSurface(width, height, 0, format, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                           &surface, nullptr);
    decoder->Release();
  }
  manager->CloseDeviceHandle(handle);
  return surface;
}

#endif  // KESTREL_TESTS_SUPPORT_D3D_TEST_SUPPORT_H

// DXVA2 as far as the encoder uses it: the device manager that shares the
// Direct3D device with the video API, and the services that create surfaces.
#ifndef KESTREL_PLATFORM_D3D_DXVA2_STANDIN_H
#define KESTREL_PLATFORM_D3D_DXVA2_STANDIN_H

#include "platform/d3d/d3d9_standin.h"

// OpenDeviceHandle answers this until ResetDevice has set a device.
#define DXVA2_E_NOT_INITIALIZED ((HRESULT)0x80041000)
#define DXVA2_E_NEW_VIDEO_DEVICE ((HRESULT)0x80041001)

// Passed as DxvaType to CreateSurface. The decoder service accepts only the first value, the
// processor service the other two; a mismatch answers E_INVALIDARG.
enum {
  DXVA2_VideoDecoderRenderTarget = 0,
  DXVA2_VideoProcessorRenderTarget = 1,
  DXVA2_VideoSoftwareRenderTarget = 2
};

extern const IID IID_IDirect3DDeviceManager9;
extern const IID IID_IDirectXVideoAccelerationService;
extern const IID IID_IDirectXVideoDecoderService;
extern const IID IID_IDirectXVideoProcessorService;

// Calls build on each other: ResetDevice sets the device, OpenDeviceHandle then yields a handle,
// and GetVideoService needs that handle while it is open.
struct IDirect3DDeviceManager9 : IUnknown {
  virtual HRESULT ResetDevice(IDirect3DDevice9* pDevice, UINT resetToken) = 0;
  virtual HRESULT OpenDeviceHandle(HANDLE* phDevice) = 0;
  virtual HRESULT CloseDeviceHandle(HANDLE hDevice) = 0;
  // The result must be read as the interface named by riid. Once ppService is known to be non-null
  // it is cleared, so later failures leave null there.
  virtual HRESULT GetVideoService(HANDLE hDevice, REFIID riid, void** ppService) = 0;

 protected:
  ~IDirect3DDeviceManager9() = default;
};

struct IDirectXVideoAccelerationService : IUnknown {
  // On success ppSurface receives BackBuffers + 1 surfaces, each to be released separately.
  virtual HRESULT CreateSurface(UINT Width, UINT Height, UINT BackBuffers, D3DFORMAT Format, D3DPOOL Pool,
                                DWORD Usage, DWORD DxvaType, IDirect3DSurface9** ppSurface,
                                HANDLE* pSharedHandle) = 0;

 protected:
  ~IDirectXVideoAccelerationService() = default;
};

struct IDirectXVideoDecoderService : IDirectXVideoAccelerationService {
 protected:
  ~IDirectXVideoDecoderService() = default;
};

struct IDirectXVideoProcessorService : IDirectXVideoAccelerationService {
 protected:
  ~IDirectXVideoProcessorService() = default;
};

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT* pResetToken, IDirect3DDeviceManager9** ppDeviceManager);

#endif  // KESTREL_PLATFORM_D3D_DXVA2_STANDIN_H

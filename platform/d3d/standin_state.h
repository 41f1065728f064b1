// What the stand-in objects report as they are made, called and released,
// and the two answers they ask for: whether a call is to fail, and the pitch
// of a new surface. The shipped library links kestrel_d3d_plain, which keeps
// nothing and fails nothing; tests link the controls of
// tests/support/d3d_control.h instead.
#ifndef KESTREL_PLATFORM_D3D_STANDIN_STATE_H
#define KESTREL_PLATFORM_D3D_STANDIN_STATE_H

#include "platform/d3d.h"

namespace d3dstandin {

enum class Kind { Direct3D, Device, Manager, Service, Surface, Count };

enum class Call {
  Direct3DCreate9,    // returns no object
  CreateDevice,       // IDirect3D9::CreateDevice
  CreateManager,      // DXVA2CreateDirect3DDeviceManager9
  ResetDevice,        // IDirect3DDeviceManager9::ResetDevice
  OpenDeviceHandle,   // IDirect3DDeviceManager9::OpenDeviceHandle
  CloseDeviceHandle,  // IDirect3DDeviceManager9::CloseDeviceHandle (counted only)
  GetVideoService,    // IDirect3DDeviceManager9::GetVideoService
  CreateSurface,      // IDirectXVideoAccelerationService::CreateSurface
  GetDesc,            // IDirect3DSurface9::GetDesc
  LockRect,           // IDirect3DSurface9::LockRect
  UnlockRect,         // IDirect3DSurface9::UnlockRect (counted only)
  WindowFromPoint,    // counted only
  Count
};

// A surface creation and a device creation, as asked.
struct SurfaceRequest {
  UINT width, height, backBuffers;
  D3DFORMAT format;
  D3DPOOL pool;
  DWORD usage, dxvaType;
  bool sharedHandle;
};

struct DeviceRequest {
  UINT adapter;
  D3DDEVTYPE deviceType;
  HWND focusWindow;
  DWORD behaviorFlags;
  D3DPRESENT_PARAMETERS present;
};

void ObjectBorn(Kind kind);
void ObjectDied(Kind kind);

// Notes a call and tells whether it is to fail.
bool Enter(Call call);

// Whether the decoder service is to answer E_NOTIMPL to CreateSurface, as
// Wine's does.
bool DecoderSurfacesRefused();
// The pitch of a new surface whose rows hold rowBytes: rows padded to a
// multiple of 64 bytes, as a driver would, unless a test forces another.
UINT PitchFor(UINT rowBytes);
void SurfaceLockChanged(bool locked);
void HandlesChanged(int delta);

void RecordSdkVersion(UINT version);
void RecordWindowPoint(POINT point, HWND window);
void RecordDeviceRequest(const DeviceRequest& request);
void RecordSurfaceRequest(const SurfaceRequest& request);
void RecordServiceId(const IID& id);
void RecordReset(IDirect3DDevice9* device, UINT token);

}  // namespace d3dstandin

#endif  // KESTREL_PLATFORM_D3D_STANDIN_STATE_H

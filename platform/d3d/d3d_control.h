// Test controls of the Direct3D / DXVA2 stand-ins: make any call fail on
// demand, force the pitch of new surfaces, and count what is still alive so a
// test can prove that every reference it caused was released.
#ifndef KESTREL_PLATFORM_D3D_D3D_CONTROL_H
#define KESTREL_PLATFORM_D3D_D3D_CONTROL_H

#include "platform/d3d.h"

namespace d3dstandin {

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

// From the (skip + 1)-th call on, `call` fails until Reset().
void FailCall(Call call, unsigned skip = 0);
// Pitch of surfaces created from now on; 0 restores the natural pitch (rows
// padded to a multiple of 64 bytes, as a driver would).
void ForcePitch(UINT pitch);
// From now on the decoder service's CreateSurface answers E_NOTIMPL, as
// Wine's does; the processor service still creates surfaces.
void RefuseDecoderSurfaces();
// Clears failures, the forced pitch, the refusal above and the call counters
// (not the objects).
void Reset();

unsigned Calls(Call call);  // calls made since Reset()
unsigned LiveObjects();     // stand-in objects not yet released, of every kind
unsigned LiveSurfaces();    // surfaces among them
unsigned LockedSurfaces();  // surfaces locked right now
unsigned OpenHandles();     // device handles open on every manager

// The last surface creation and device creation, as asked.
struct SurfaceRequest {
  UINT width, height, backBuffers;
  D3DFORMAT format;
  D3DPOOL pool;
  DWORD usage, dxvaType;
  bool sharedHandle;
};
SurfaceRequest LastSurfaceRequest();

struct DeviceRequest {
  UINT adapter;
  D3DDEVTYPE deviceType;
  HWND focusWindow;
  DWORD behaviorFlags;
  D3DPRESENT_PARAMETERS present;
};
DeviceRequest LastDeviceRequest();

UINT LastSdkVersion();                // as given to Direct3DCreate9
POINT LastWindowPoint();              // as given to WindowFromPoint
HWND DesktopWindow();                 // what WindowFromPoint returns
IID LastServiceId();                  // as asked of GetVideoService
UINT LastResetToken();                // as given to ResetDevice
IDirect3DDevice9* LastResetDevice();  // as given to ResetDevice (not referenced)

}  // namespace d3dstandin

#endif  // KESTREL_PLATFORM_D3D_D3D_CONTROL_H

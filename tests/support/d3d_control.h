// Test controls of the Direct3D / DXVA2 stand-ins: make any call fail on
// demand, force the pitch of new surfaces, and count what is still alive so a
// test can prove that every reference it caused was released. Test programs
// only (kestrel_test_support, the test-support library): the shipped library
// links the plain stand-in (kestrel_d3d_plain).
#ifndef KESTREL_TESTS_SUPPORT_D3D_CONTROL_H
#define KESTREL_TESTS_SUPPORT_D3D_CONTROL_H

#include "platform/d3d/standin_state.h"

namespace d3dstandin {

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
SurfaceRequest LastSurfaceRequest();
DeviceRequest LastDeviceRequest();

UINT LastSdkVersion();                // as given to Direct3DCreate9
POINT LastWindowPoint();              // as given to WindowFromPoint
HWND DesktopWindow();                 // what WindowFromPoint returned
IID LastServiceId();                  // as asked of GetVideoService
UINT LastResetToken();                // as given to ResetDevice
IDirect3DDevice9* LastResetDevice();  // as given to ResetDevice (not referenced)

}  // namespace d3dstandin

#endif  // KESTREL_TESTS_SUPPORT_D3D_CONTROL_H

// What the stand-in objects report to the test controls. Private to the
// stand-ins; tests use d3d_control.h.
#ifndef KESTREL_PLATFORM_D3D_STANDIN_STATE_H
#define KESTREL_PLATFORM_D3D_STANDIN_STATE_H

#include "platform/d3d/d3d_control.h"

namespace d3dstandin {

enum class Kind { Direct3D, Device, Manager, Service, Surface, Count };

void ObjectBorn(Kind kind);
void ObjectDied(Kind kind);

// Counts a call and tells whether it is to fail.
bool Enter(Call call);

bool DecoderSurfacesRefused();
UINT PitchFor(UINT rowBytes);  // the forced pitch, or rows padded to 64 bytes
void SurfaceLockChanged(bool locked);
void HandlesChanged(int delta);

void RecordSdkVersion(UINT version);
void RecordWindowPoint(POINT point);
void RecordDeviceRequest(const DeviceRequest& request);
void RecordSurfaceRequest(const SurfaceRequest& request);
void RecordServiceId(const IID& id);
void RecordReset(IDirect3DDevice9* device, UINT token);

}  // namespace d3dstandin

#endif  // KESTREL_PLATFORM_D3D_STANDIN_STATE_H

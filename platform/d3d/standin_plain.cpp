// The stand-in as the library ships it: no call fails, surfaces get the
// natural pitch, and nothing is counted or recorded, so the shipped library
// carries no test control and takes no lock for them.
#include "platform/d3d/standin_state.h"

namespace d3dstandin {

void ObjectBorn(Kind) {}
void ObjectDied(Kind) {}

bool Enter(Call) {
  return false;
}

bool DecoderSurfacesRefused() {
  return false;
}

UINT PitchFor(UINT rowBytes) {
  return (rowBytes + 63) & ~63u;
}

void SurfaceLockChanged(bool) {}
void HandlesChanged(int) {}

void RecordSdkVersion(UINT) {}
void RecordWindowPoint(POINT, HWND) {}
void RecordDeviceRequest(const DeviceRequest&) {}
void RecordSurfaceRequest(const SurfaceRequest&) {}
void RecordServiceId(const IID&) {}
void RecordReset(IDirect3DDevice9*, UINT) {}

}  // namespace d3dstandin

// The Direct3D object and its devices. A device only has to exist: the code
// under test hands it to the device manager and releases it.
#include <new>

#include "platform/d3d/com_object.h"

namespace d3dstandin {
namespace {

class Device final : public ComObject<IDirect3DDevice9> {
 public:
  explicit Device(IDirect3D9* parent) : ComObject(Kind::Device), parent(parent) { parent->AddRef(); }

 private:
  ~Device() override { parent->Release(); }
  bool Answers(REFIID riid) const override { return IsEqualGUID(riid, IID_IDirect3DDevice9); }

  IDirect3D9* parent;
};

class Direct3D final : public ComObject<IDirect3D9> {
 public:
  Direct3D() : ComObject(Kind::Direct3D) {}

  HRESULT CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
                       D3DPRESENT_PARAMETERS* pPresentationParameters,
                       IDirect3DDevice9** ppReturnedDeviceInterface) override {
    bool fail = Enter(Call::CreateDevice);
    if (!ppReturnedDeviceInterface || !pPresentationParameters) return D3DERR_INVALIDCALL;
    *ppReturnedDeviceInterface = nullptr;
    DeviceRequest request = {Adapter, DeviceType, hFocusWindow, BehaviorFlags, *pPresentationParameters};
    RecordDeviceRequest(request);
    if (fail) return D3DERR_NOTAVAILABLE;
    Device* device = new (std::nothrow) Device(this);
    if (!device) return E_OUTOFMEMORY;
    *ppReturnedDeviceInterface = device;
    return S_OK;
  }

 private:
  ~Direct3D() override = default;
  bool Answers(REFIID riid) const override { return IsEqualGUID(riid, IID_IDirect3D9); }
};

}  // namespace
}  // namespace d3dstandin

IDirect3D9* Direct3DCreate9(UINT SDKVersion) {
  bool fail = d3dstandin::Enter(d3dstandin::Call::Direct3DCreate9);
  d3dstandin::RecordSdkVersion(SDKVersion);
  // Like the real runtime, a mismatched version gets no object.
  if (fail || SDKVersion != D3D_SDK_VERSION) return nullptr;
  return new (std::nothrow) d3dstandin::Direct3D();
}

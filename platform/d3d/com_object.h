// Reference counting and interface lookup shared by every stand-in object.
#ifndef KESTREL_PLATFORM_D3D_COM_OBJECT_H
#define KESTREL_PLATFORM_D3D_COM_OBJECT_H

#include <atomic>

#include "platform/d3d/standin_state.h"

namespace d3dstandin {

// Implements the IUnknown methods over one atomic count. The count starts at 1, so the creator
// owns a reference without calling AddRef, and a successful QueryInterface adds one its caller
// must release.
template <class Interface>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || Answers(riid)) {
      AddRef();
      *ppvObject = static_cast<Interface*>(this);
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override {
    // Kept in a local because the member is gone after the delete: two references give 1, then 0.
    ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  explicit ComObject(Kind kind) : kind(kind) { ObjectBorn(kind); }
  virtual ~ComObject() { ObjectDied(kind); }
  virtual bool Answers(REFIID riid) const = 0;

 private:
  const Kind kind;
  std::atomic<ULONG> references{1};
};

}  // namespace d3dstandin

#endif  // KESTREL_PLATFORM_D3D_COM_OBJECT_H

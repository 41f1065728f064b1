// The COM base interface and the handful of window types the Direct3D
// stand-ins need, for builds without the Windows headers.
#ifndef KESTREL_PLATFORM_D3D_UNKNOWN_STANDIN_H
#define KESTREL_PLATFORM_D3D_UNKNOWN_STANDIN_H

#include "platform/win32.h"

#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001)
#endif
#ifndef E_HANDLE
#define E_HANDLE ((HRESULT)0x80070006)
#endif

struct HWND__ {
  int unused;
};
typedef HWND__* HWND;

struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

extern const IID IID_IUnknown;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release only
};

#endif  // KESTREL_PLATFORM_D3D_UNKNOWN_STANDIN_H

// Direct3D 9 as far as the encoder uses it: creating a device and locking
// the surfaces DXVA2 hands out. Values match the real d3d9 headers.
#ifndef KESTREL_PLATFORM_D3D_D3D9_STANDIN_H
#define KESTREL_PLATFORM_D3D_D3D9_STANDIN_H

#include "platform/d3d/unknown_standin.h"

#ifndef MAKEFOURCC
// The first character lands in the lowest byte: 'Y', 'U', 'Y', '2' gives 0x32595559. Each argument
// is cut to uint8_t first, so a negative char cannot sign-extend over the other bytes.
#define MAKEFOURCC(a, b, c, d)                                                      \
  ((DWORD)(uint8_t)(a) | ((DWORD)(uint8_t)(b) << 8) | ((DWORD)(uint8_t)(c) << 16) | \
   ((DWORD)(uint8_t)(d) << 24))
#endif

// Direct3DCreate9 compares its argument with this value and returns null for any other.
#define D3D_SDK_VERSION 32
#define D3DADAPTER_DEFAULT 0

#define D3DCREATE_FPU_PRESERVE 0x00000002L
#define D3DCREATE_MULTITHREADED 0x00000004L
#define D3DCREATE_PUREDEVICE 0x00000010L
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020L
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040L
#define D3DCREATE_MIXED_VERTEXPROCESSING 0x00000080L

#define D3DPRESENTFLAG_VIDEO 0x00000010
#define D3DPRESENT_INTERVAL_DEFAULT 0x00000000L
#define D3DPRESENT_INTERVAL_ONE 0x00000001L
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000L

#define D3DLOCK_READONLY 0x00000010L
#define D3DLOCK_DISCARD 0x00002000L
#define D3DLOCK_NOSYSLOCK 0x00000800L

#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086A)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086C)
#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017C)

enum D3DFORMAT {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_R8G8B8 = 20,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
  D3DFMT_P8 = 41,
  D3DFMT_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2'),
  // Widens the range of the enum so that FOURCC codes without an enumerator, such as NV12, can be
  // cast to D3DFORMAT and compared.
  D3DFMT_FORCE_DWORD = 0x7fffffff
};

enum D3DDEVTYPE { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3, D3DDEVTYPE_NULLREF = 4 };
enum D3DPOOL { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2, D3DPOOL_SCRATCH = 3 };
enum D3DMULTISAMPLE_TYPE { D3DMULTISAMPLE_NONE = 0, D3DMULTISAMPLE_NONMASKABLE = 1 };
enum D3DSWAPEFFECT { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 };
enum D3DRESOURCETYPE { D3DRTYPE_SURFACE = 1 };

// CreateDevice refuses a null pointer to this and copies the whole struct into the recorded
// request; no field changes the device it makes.
struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};

// CreateSurfaces fills one of these for a whole batch, and GetDesc hands out a copy.
struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

struct D3DLOCKED_RECT {
  // Bytes from the start of one row to the next, padding included. A row of 100 X8R8G8B8 pixels
  // holds 400 bytes, but with 64-byte padding the pitch is 448, so step rows by this and not by
  // the width.
  INT Pitch;
  // Points at the top left pixel of the locked rectangle, or at the start of the surface when no
  // rectangle was given.
  void* pBits;
};

extern const IID IID_IDirect3D9;
extern const IID IID_IDirect3DDevice9;
extern const IID IID_IDirect3DSurface9;

struct IDirect3DDevice9 : IUnknown {
 protected:
  ~IDirect3DDevice9() = default;
};

struct IDirect3D9 : IUnknown {
  virtual HRESULT CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
                               D3DPRESENT_PARAMETERS* pPresentationParameters,
                               IDirect3DDevice9** ppReturnedDeviceInterface) = 0;

 protected:
  ~IDirect3D9() = default;
};

struct IDirect3DSurface9 : IUnknown {
  virtual HRESULT GetDesc(D3DSURFACE_DESC* pDesc) = 0;
  virtual HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) = 0;
  virtual HRESULT UnlockRect() = 0;

 protected:
  ~IDirect3DSurface9() = default;
};

// Reports failure by a null pointer alone; there is no HRESULT to inspect.
IDirect3D9* Direct3DCreate9(UINT SDKVersion);

#endif  // KESTREL_PLATFORM_D3D_D3D9_STANDIN_H

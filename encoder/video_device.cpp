// Frame memory for a pipeline: the allocator chosen from the memory pattern
// and, for video memory, our own Direct3D 9 device wrapped in a DXVA2 device
// manager that the session shares.
#include <new>

#include "alloc/d3d_frame_allocator.h"
#include "alloc/sysmem_frame_allocator.h"
#include "encoder/IntelKestrel.h"
#include "platform/trace.h"

// A failed step returns at once and leaves what was already made in the members. DeleteAllocator
// tests each one for null, so it can clear a half-built set-up.
mfxStatus CIntelKestrel::CreateAllocator() {
  mfxStatus status;
  if (config.ioPattern == H264IOPatternVideoMemory) {
    status = CreateVideoDevice();
    if (status != MFX_ERR_NONE) {
      TraceError(TracePoint::kAllocatorCreateDevice);
      return status;
    }
    // Warnings are not failures: only a negative status stops the set-up, so
    // an allocator always exists once this returns something non-negative.
    status = MFXVideoCORE_SetHandle(session, MFX_HANDLE_DIRECT3D_DEVICE_MANAGER9, deviceManager);
    if (status < MFX_ERR_NONE) {
      TraceError(TracePoint::kAllocatorSetHandle);
      return status;
    }
    D3DFrameAllocator* allocator = new (std::nothrow) D3DFrameAllocator();
    if (!allocator) return MFX_ERR_MEMORY_ALLOC;
    // Stored before the params are allocated, so DeleteAllocator still finds the allocator if that
    // allocation fails.
    frameAllocator = allocator;
    D3DAllocatorParams* params = new (std::nothrow) D3DAllocatorParams();
    if (!params) return MFX_ERR_MEMORY_ALLOC;
    params->deviceManager = deviceManager;
    allocatorParams = params;
    status = MFXVideoCORE_SetFrameAllocator(session, frameAllocator);
    if (status < MFX_ERR_NONE) {
      TraceError(TracePoint::kAllocatorSetFrameAllocator);
      return status;
    }
    useVideoMemory = true;
  } else {
    SysMemFrameAllocator* allocator = new (std::nothrow) SysMemFrameAllocator();
    if (!allocator) return MFX_ERR_MEMORY_ALLOC;
    frameAllocator = allocator;
    useVideoMemory = false;
  }
  // The system-memory branch makes no params, so Configure then gets the member as it stood, which
  // is null after DeleteAllocator.
  status = frameAllocator->Configure(allocatorParams);
  if (status < MFX_ERR_NONE) {
    TraceError(TracePoint::kAllocatorConfigure);
    return status;
  }
  // Warnings end here: a status of 4 from Configure passes the check above and the caller sees 0.
  return MFX_ERR_NONE;
}

// Users go before what they use: the allocator, then the params holding the manager pointer, then
// the device. Pointers are nulled, so a second call does nothing.
void CIntelKestrel::DeleteAllocator() {
  if (frameAllocator) {
    delete frameAllocator;
    frameAllocator = nullptr;
  }
  if (allocatorParams) {
    delete allocatorParams;
    allocatorParams = nullptr;
  }
  DeleteVideoDevice();
}

mfxStatus CIntelKestrel::CreateVideoDevice() {
  direct3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (!direct3d) return MFX_ERR_NULL_PTR;

  POINT origin = {0, 0};
  // Device creation wants a window, so whichever one covers the screen's top-left corner is
  // borrowed; it is not ours to destroy.
  HWND window = WindowFromPoint(origin);

  D3DPRESENT_PARAMETERS present = {};
  // In windowed mode a zero width or height makes Direct3D take the size from the window's client
  // area.
  present.BackBufferWidth = 0;
  present.BackBufferHeight = 0;
  present.BackBufferFormat = D3DFMT_X8R8G8B8;
  present.BackBufferCount = 1;
  present.MultiSampleType = D3DMULTISAMPLE_NONE;
  present.MultiSampleQuality = 0;
  present.SwapEffect = D3DSWAPEFFECT_DISCARD;
  present.hDeviceWindow = window;
  present.Windowed = TRUE;
  present.EnableAutoDepthStencil = FALSE;
  present.AutoDepthStencilFormat = D3DFMT_UNKNOWN;
  present.Flags = D3DPRESENTFLAG_VIDEO;
  present.FullScreen_RefreshRateInHz = 0;
  present.PresentationInterval = D3DPRESENT_INTERVAL_ONE;

  // The session reaches this device through the manager, possibly from other threads, hence the
  // multithreaded flag. FPU_PRESERVE keeps Direct3D from lowering the calling thread's
  // floating-point precision.
  HRESULT result = direct3d->CreateDevice(
      D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
      D3DCREATE_FPU_PRESERVE | D3DCREATE_MULTITHREADED | D3DCREATE_SOFTWARE_VERTEXPROCESSING, &present,
      &d3dDevice);
  if (FAILED(result)) return MFX_ERR_NULL_PTR;

  UINT token = 0;
  result = DXVA2CreateDirect3DDeviceManager9(&token, &deviceManager);
  if (FAILED(result)) return MFX_ERR_NULL_PTR;

  // A new manager has no device until this call, which accepts only the token its creation
  // returned.
  result = deviceManager->ResetDevice(d3dDevice, token);
  if (FAILED(result)) return MFX_ERR_UNDEFINED_BEHAVIOR;

  resetToken = token;
  return MFX_ERR_NONE;
}

// Release drops only our own reference; the manager holds another on the device until it goes
// itself.
void CIntelKestrel::DeleteVideoDevice() {
  if (d3dDevice) {
    d3dDevice->Release();
    d3dDevice = nullptr;
  }
  if (deviceManager) {
    deviceManager->Release();
    deviceManager = nullptr;
  }
  if (direct3d) {
    direct3d->Release();
    direct3d = nullptr;
  }
}

// Hands the manager the same device again, which invalidates device handles opened earlier. With
// system memory there is nothing to reset, and that counts as success.
mfxStatus CIntelKestrel::ResetVideoDevice() {
  if (!useVideoMemory) return MFX_ERR_NONE;
  if (!deviceManager || !d3dDevice) return MFX_ERR_UNDEFINED_BEHAVIOR;
  if (FAILED(deviceManager->ResetDevice(d3dDevice, resetToken))) return MFX_ERR_UNDEFINED_BEHAVIOR;
  return MFX_ERR_NONE;
}

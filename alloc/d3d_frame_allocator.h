// Frames as Direct3D 9 surfaces created through the DXVA2 services of a device
// manager. The memory id of a frame is its IDirect3DSurface9 pointer.
#ifndef KESTREL_ALLOC_D3D_FRAME_ALLOCATOR_H
#define KESTREL_ALLOC_D3D_FRAME_ALLOCATOR_H

#include "alloc/base_frame_allocator.h"
#include "platform/d3d.h"

struct D3DAllocatorParams : mfxAllocatorParams {
  IDirect3DDeviceManager9* deviceManager = nullptr;  // borrowed: no reference of its own
};

class D3DFrameAllocator : public BaseFrameAllocator {
 public:
  D3DFrameAllocator() = default;
  ~D3DFrameAllocator() override;

  [[nodiscard]] mfxStatus Configure(mfxAllocatorParams* params) override;
  [[nodiscard]] mfxStatus Shutdown() override;
  [[nodiscard]] mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) override;
  [[nodiscard]] mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) override;
  [[nodiscard]] mfxStatus QueryNativeHandle(mfxMemId mid, mfxHDL* handle) override;

 protected:
  [[nodiscard]] mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override;
  [[nodiscard]] mfxStatus DisposeResponse(mfxFrameAllocResponse* response) override;
  [[nodiscard]] mfxStatus CreateFrames(mfxFrameAllocRequest* request,
                                       mfxFrameAllocResponse* response) override;

 private:
  // Opens the device handle and obtains the service of one kind on first use.
  [[nodiscard]] mfxStatus OpenService(bool processor, IDirectXVideoAccelerationService** service);
  // Closes the open handles through the manager that opened them.
  void CloseHandles();

  IDirect3DDeviceManager9* deviceManager = nullptr;
  IDirectXVideoDecoderService* decoderService = nullptr;
  IDirectXVideoProcessorService* processorService = nullptr;
  HANDLE decoderDeviceHandle = nullptr;
  HANDLE processorDeviceHandle = nullptr;
};

#endif  // KESTREL_ALLOC_D3D_FRAME_ALLOCATOR_H

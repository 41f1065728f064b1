/*
 * Supplies video frames as Direct3D 9 surfaces and lets the CPU reach their pixels. Configure
 * takes a device manager; device handles and DXVA2 services are opened later, when CreateFrames
 * first needs one of either kind. The base class decides whether a request needs new surfaces,
 * calls CreateFrames for them and later hands its records to DisposeResponse. Since a memory id is
 * the surface pointer itself, the methods that take one need no lookup. Services are cached as
 * members, and a non-null handle tells OpenService that the matching one is current.
 */
#include "alloc/d3d_frame_allocator.h"

#include <stdlib.h>

#include "alloc/d3d_surface_layout.h"
#include "platform/trace.h"

namespace {

// Kept here rather than taken from the platform's import libraries, so the
// allocator links with nothing beyond the calls it makes.
const GUID kDecoderServiceId = {0xFC51A551, 0xD5E7, 0x11D9, {0xAF, 0x55, 0x00, 0x05, 0x4E, 0x43, 0xFF, 0x02}};
const GUID kProcessorServiceId = {
    0xFC51A552, 0xD5E7, 0x11D9, {0xAF, 0x55, 0x00, 0x05, 0x4E, 0x43, 0xFF, 0x02}};

constexpr mfxU16 kVppMask = MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_FROM_VPPOUT;

// Drops one reference and nulls the pointer, so a second call on it does nothing.
template <typename T>
void ReleaseAndClear(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

}  // namespace

// Shutdown has to run here because it ends in DisposeResponse, whose override is gone once the
// base destructor starts. The services survive Shutdown and are released here, before the manager,
// which is already null if Shutdown found open handles.
D3DFrameAllocator::~D3DFrameAllocator() {
  (void)D3DFrameAllocator::Shutdown();  // always MFX_ERR_NONE
  ReleaseAndClear(processorService);
  ReleaseAndClear(decoderService);
  ReleaseAndClear(deviceManager);
}

// Takes its own reference to the manager, since the record only lends it. Passing the current
// manager again changes nothing. A null manager is accepted and drops the old one; requests for
// new surfaces then fail until another is set.
mfxStatus D3DFrameAllocator::Configure(mfxAllocatorParams* params) {
  D3DAllocatorParams* d3dParams = dynamic_cast<D3DAllocatorParams*>(params);
  if (!d3dParams) return MFX_ERR_NOT_INITIALIZED;
  IDirect3DDeviceManager9* manager = d3dParams->deviceManager;
  if (manager == deviceManager) return MFX_ERR_NONE;
  if (manager) manager->AddRef();
  // Handles belong to the manager that opened them; the next request opens
  // new ones on the new manager.
  CloseHandles();
  ReleaseAndClear(deviceManager);
  deviceManager = manager;
  return MFX_ERR_NONE;
}

// Leaves the services in place: OpenService sees a null handle, opens a new one and replaces the
// service then.
void D3DFrameAllocator::CloseHandles() {
  if (!deviceManager) return;
  if (decoderDeviceHandle) deviceManager->CloseDeviceHandle(decoderDeviceHandle);
  if (processorDeviceHandle) deviceManager->CloseDeviceHandle(processorDeviceHandle);
  decoderDeviceHandle = nullptr;
  processorDeviceHandle = nullptr;
}

// Surfaces are released through their own pointers, so the base class can still do that after the
// handles and the manager are gone. A manager with no handle open stays set until the destructor.
mfxStatus D3DFrameAllocator::Shutdown() {
  if (deviceManager && (decoderDeviceHandle || processorDeviceHandle)) {
    CloseHandles();
    ReleaseAndClear(deviceManager);
  }
  (void)BaseFrameAllocator::Shutdown();  // always MFX_ERR_NONE
  return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::ValidateRequest(mfxFrameAllocRequest* request) {
  if (!request) return MFX_ERR_NULL_PTR;
  if (!(request->Type & kOriginMask)) return MFX_ERR_UNSUPPORTED;
  if (!(request->Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET)))
    return MFX_ERR_UNSUPPORTED;
  return MFX_ERR_NONE;
}

// The service handed out stays owned by this object, so the caller must not release it. A handle
// is stored only together with its service, so a failure leaves it null and the next call tries
// again.
mfxStatus D3DFrameAllocator::OpenService(bool processor, IDirectXVideoAccelerationService** service) {
  HANDLE& handle = processor ? processorDeviceHandle : decoderDeviceHandle;
  if (!handle) {
    IDirect3DDeviceManager9* manager = deviceManager;
    if (!manager) return MFX_ERR_MEMORY_ALLOC;
    // Keeps the manager alive across the calls below; each way out after this gives the reference
    // back.
    manager->AddRef();
    HANDLE opened = nullptr;
    if (FAILED(manager->OpenDeviceHandle(&opened))) {
      manager->Release();
      return MFX_ERR_MEMORY_ALLOC;
    }
    void* obtained = nullptr;
    HRESULT hr =
        manager->GetVideoService(opened, processor ? kProcessorServiceId : kDecoderServiceId, &obtained);
    if (FAILED(hr)) {
      if (obtained) static_cast<IUnknown*>(obtained)->Release();
      manager->CloseDeviceHandle(opened);
      manager->Release();
      return MFX_ERR_MEMORY_ALLOC;
    }
    // Releasing what was held covers both a different service and a second
    // reference to the same one.
    if (processor) {
      ReleaseAndClear(processorService);
      processorService = static_cast<IDirectXVideoProcessorService*>(obtained);
    } else {
      ReleaseAndClear(decoderService);
      decoderService = static_cast<IDirectXVideoDecoderService*>(obtained);
    }
    handle = opened;
    manager->Release();
  }
  if (processor)
    *service = processorService;
  else
    *service = decoderService;
  return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  D3DFORMAT format;
  if (!D3DFormatForFourCC(request->Info.FourCC, &format)) return MFX_ERR_MEMORY_ALLOC;
  const UINT count = request->NumFrameSuggested;
  MemIdArray mids = NewMemIds(count);
  if (!mids) return MFX_ERR_MEMORY_ALLOC;

  // VPP requests get the processor service, except for NV12 frames that are not internal. For
  // example, RGB4 with FROM_VPPIN uses the processor, external NV12 with FROM_VPPIN the decoder,
  // and a request with no VPP bit the decoder whatever its format.
  const bool processor = (request->Type & kVppMask) && (request->Info.FourCC != MFX_FOURCC_NV12 ||
                                                        (request->Type & MFX_MEMTYPE_INTERNAL_FRAME));
  IDirectXVideoAccelerationService* service = nullptr;
  mfxStatus status = OpenService(processor, &service);
  if (status != MFX_ERR_NONE) return status;

  // The memory id of a frame is its surface pointer, so the surfaces are
  // written straight into the id array.
  IDirect3DSurface9** surfaces = reinterpret_cast<IDirect3DSurface9**>(mids.get());
  const DWORD target = processor ? DXVA2_VideoProcessorRenderTarget : DXVA2_VideoDecoderRenderTarget;
  // CreateSurface takes the number of surfaces beyond the first, so 5 frames are asked for as 4.
  // AllocateFrames refuses a count of 0, which would wrap here.
  HRESULT hr = service->CreateSurface(request->Info.Width, request->Info.Height, count - 1, format,
                                      D3DPOOL_DEFAULT, 0, target, surfaces, nullptr);
  if (hr == E_NOTIMPL && !processor) {
    // A decoder service that makes no surfaces at all (Wine's): the processor
    // service makes them of the same format and size, and the encoder reads
    // and writes them alike. Drivers implement the decoder service and never
    // come here.
    TraceError(TracePoint::kAllocatorProcessorSurfaces);
    // The second call writes into the same array and would overwrite surfaces the first one left
    // there.
    for (UINT i = 0; i < count; ++i) ReleaseAndClear(surfaces[i]);
    status = OpenService(true, &service);
    if (status != MFX_ERR_NONE) return status;
    hr = service->CreateSurface(request->Info.Width, request->Info.Height, count - 1, format, D3DPOOL_DEFAULT,
                                0, DXVA2_VideoProcessorRenderTarget, surfaces, nullptr);
  }
  if (FAILED(hr)) {
    for (UINT i = 0; i < count; ++i) ReleaseAndClear(surfaces[i]);
    return MFX_ERR_MEMORY_ALLOC;
  }
  response->mids = mids.release();
  response->NumFrameActual = static_cast<mfxU16>(count);
  return MFX_ERR_NONE;
}

// The format is checked before locking and a failed layout unlocks again, so the surface stays
// locked only on success, until UnmapFrame.
mfxStatus D3DFrameAllocator::MapFrame(mfxMemId mid, mfxFrameData* data) {
  if (!mid) return MFX_ERR_INVALID_HANDLE;
  if (!data) return MFX_ERR_LOCK_MEMORY;
  IDirect3DSurface9* surface = static_cast<IDirect3DSurface9*>(mid);
  D3DSURFACE_DESC desc;
  if (FAILED(surface->GetDesc(&desc))) return MFX_ERR_LOCK_MEMORY;
  if (!D3DFormatMappable(desc.Format)) return MFX_ERR_LOCK_MEMORY;
  D3DLOCKED_RECT locked;
  if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK))) return MFX_ERR_LOCK_MEMORY;
  if (!MapD3DPlanes(desc.Format, static_cast<mfxU8*>(locked.pBits), locked.Pitch, desc.Height, data)) {
    surface->UnlockRect();
    return MFX_ERR_LOCK_MEMORY;
  }
  return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::UnmapFrame(mfxMemId mid, mfxFrameData* data) {
  if (!mid) return MFX_ERR_INVALID_HANDLE;
  static_cast<IDirect3DSurface9*>(mid)->UnlockRect();
  if (data) {
    data->Pitch = 0;
    data->Y = nullptr;
    data->U = nullptr;
    data->V = nullptr;
  }
  return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::QueryNativeHandle(mfxMemId mid, mfxHDL* handle) {
  if (!handle) return MFX_ERR_INVALID_HANDLE;
  *handle = mid;
  return MFX_ERR_NONE;
}

// Gives back the one reference held per surface, then the array. Ids are nulled on the way, so
// running the loop again releases no surface twice.
mfxStatus D3DFrameAllocator::DisposeResponse(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  if (response->mids) {
    for (mfxU32 i = 0; i < response->NumFrameActual; ++i) {
      if (!response->mids[i]) continue;
      mfxHDL handle = nullptr;
      mfxStatus status = QueryNativeHandle(response->mids[i], &handle);
      if (status != MFX_ERR_NONE) return status;
      static_cast<IDirect3DSurface9*>(handle)->Release();
      response->mids[i] = nullptr;
    }
  }
  free(response->mids);
  response->mids = nullptr;
  return MFX_ERR_NONE;
}

// A frame allocator as the video API sees it: the object is its own
// mfxFrameAllocator table, whose entries lead back to the virtual operations.
#ifndef KESTREL_ALLOC_MFX_FRAME_ALLOCATOR_H
#define KESTREL_ALLOC_MFX_FRAME_ALLOCATOR_H

#include "alloc/allocator_params.h"
#include "alloc/mfx_records.h"

// Derived classes implement the operations; the API reaches them through the inherited table,
// while C++ code can call them directly.
class MFXFrameAllocator : public mfxFrameAllocator {
 public:
  MFXFrameAllocator();
  virtual ~MFXFrameAllocator() = default;
  MFXFrameAllocator(const MFXFrameAllocator&) = delete;  // the table points at this object
  MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

  // The overrides check the run-time type of params and answer MFX_ERR_NOT_INITIALIZED to a record
  // of another kind.
  [[nodiscard]] virtual mfxStatus Configure(mfxAllocatorParams* params) = 0;
  [[nodiscard]] virtual mfxStatus Shutdown() = 0;
  // Fills response with the ids of the frames; the caller gives them back through ReleaseFrames.
  [[nodiscard]] virtual mfxStatus AllocateFrames(mfxFrameAllocRequest* request,
                                                 mfxFrameAllocResponse* response) = 0;
  [[nodiscard]] virtual mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) = 0;
  // Ends a successful MapFrame of the same mid; the plane pointers obtained there are not to be
  // used afterwards.
  [[nodiscard]] virtual mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) = 0;
  [[nodiscard]] virtual mfxStatus QueryNativeHandle(mfxMemId mid, mfxHDL* handle) = 0;
  [[nodiscard]] virtual mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) = 0;

 private:
  // Static members with the API's calling convention, since the table holds plain function
  // pointers; pthis carries the object.
  [[nodiscard]] static mfxStatus MFX_CDECL AllocBridge(mfxHDL pthis, mfxFrameAllocRequest* request,
                                                       mfxFrameAllocResponse* response);
  [[nodiscard]] static mfxStatus MFX_CDECL LockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
  [[nodiscard]] static mfxStatus MFX_CDECL UnlockBridge(mfxHDL pthis, mfxMemId mid, mfxFrameData* data);
  [[nodiscard]] static mfxStatus MFX_CDECL GetHDLBridge(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
  [[nodiscard]] static mfxStatus MFX_CDECL FreeBridge(mfxHDL pthis, mfxFrameAllocResponse* response);
};

#endif  // KESTREL_ALLOC_MFX_FRAME_ALLOCATOR_H

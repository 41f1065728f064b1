/*
 * Makes video surfaces out of zeroed heap blocks and lends out pointers into them. CreateSurfaces
 * checks the size, works out one pitch and one description for the batch, then wraps each block in
 * a Surface that owns it and holds a reference on the device. Pixels are reached through LockRect,
 * and each successful lock needs an UnlockRect before the next can succeed. Description, pitch and
 * block stay fixed after construction, so the mutex only has to guard the lock flag.
 */
#include "platform/d3d/surface.h"

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/d3d/com_object.h"

namespace d3dstandin {
namespace {

constexpr D3DFORMAT kNV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));
constexpr D3DFORMAT kYV12 = static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'V', '1', '2'));
// 2 GiB, compared with the size of one surface and not of the whole batch.
constexpr uint64_t kMaxSurfaceBytes = uint64_t(1) << 31;

// Bytes per pixel of the first plane; 0 for a format the stand-in cannot make.
UINT BytesPerPixel(D3DFORMAT format) {
  switch (static_cast<DWORD>(format)) {
    case static_cast<DWORD>(kNV12):
    case static_cast<DWORD>(kYV12):
    case D3DFMT_P8:
      return 1;
    case D3DFMT_YUY2:
      return 2;
    case D3DFMT_R8G8B8:
      return 3;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      return 4;
    default:
      return 0;
  }
}

bool Planar(D3DFORMAT format) {
  return format == kNV12 || format == kYV12;
}

// A surface's pixels: one zeroed heap block.
struct FreeBits {
  // The block comes from calloc, so it must go back through free; the default deleter would use
  // delete[].
  void operator()(uint8_t* bits) const { free(bits); }
};
using Bits = std::unique_ptr<uint8_t[], FreeBits>;

class Surface final : public ComObject<IDirect3DSurface9> {
 public:
  // `bits` is taken by rvalue reference, so ownership moves only when the constructor runs. If the
  // allocation of the object fails, the caller still owns the block and frees it.
  Surface(IDirect3DDevice9* device, const D3DSURFACE_DESC& desc, UINT pitch, Bits&& bits)
      : ComObject(Kind::Surface), device(device), desc(desc), pitch(pitch), bits(std::move(bits)) {
    device->AddRef();
  }

  HRESULT GetDesc(D3DSURFACE_DESC* pDesc) override {
    if (Enter(Call::GetDesc)) return D3DERR_INVALIDCALL;
    if (!pDesc) return D3DERR_INVALIDCALL;
    *pDesc = desc;
    return S_OK;
  }

  HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD) override {
    if (Enter(Call::LockRect) || !pLockedRect) return D3DERR_INVALIDCALL;
    size_t offset = 0;
    if (pRect) {
      // Right and bottom are exclusive and may equal the surface size; empty rectangles are
      // refused. The sign and order tests come first, so right and bottom are positive when cast
      // to UINT.
      if (pRect->left < 0 || pRect->top < 0 || pRect->left >= pRect->right || pRect->top >= pRect->bottom ||
          UINT(pRect->right) > desc.Width || UINT(pRect->bottom) > desc.Height)
        return D3DERR_INVALIDCALL;
      // With a pitch of 448 and 4 bytes per pixel, left 10 and top 2 give 2 * 448 + 10 * 4 = 936.
      offset = size_t(pRect->top) * pitch + size_t(pRect->left) * BytesPerPixel(desc.Format);
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (locked) return D3DERR_INVALIDCALL;  // as on a real device: one lock at a time
    locked = true;
    SurfaceLockChanged(true);
    pLockedRect->Pitch = static_cast<INT>(pitch);
    pLockedRect->pBits = bits.get() + offset;
    return S_OK;
  }

  HRESULT UnlockRect() override {
    Enter(Call::UnlockRect);
    std::lock_guard<std::mutex> guard(mutex);
    if (!locked) return D3DERR_INVALIDCALL;
    locked = false;
    SurfaceLockChanged(false);
    return S_OK;
  }

 private:
  ~Surface() override {
    // A surface released while locked still has to leave the count of locked surfaces.
    if (locked) SurfaceLockChanged(false);
    device->Release();
  }
  bool Answers(REFIID riid) const override { return IsEqualGUID(riid, IID_IDirect3DSurface9); }

  IDirect3DDevice9* device;
  const D3DSURFACE_DESC desc;
  const UINT pitch;
  const Bits bits;
  std::mutex mutex;
  bool locked = false;
};

}  // namespace

HRESULT CreateSurfaces(IDirect3DDevice9* device, UINT width, UINT height, UINT count, D3DFORMAT format,
                       D3DPOOL pool, IDirect3DSurface9** surfaces) {
  UINT bytesPerPixel = BytesPerPixel(format);
  if (bytesPerPixel == 0 || width == 0 || height == 0) return D3DERR_INVALIDCALL;
  uint64_t rowBytes = uint64_t(width) * bytesPerPixel;
  if (rowBytes > UINT32_MAX) return D3DERR_INVALIDCALL;
  UINT pitch = PitchFor(static_cast<UINT>(rowBytes));
  // PitchFor rounds in 32 bits, so a row of 4294967295 bytes wraps to a pitch of 0 and is refused
  // here. A forced pitch shorter than the row is caught too.
  if (pitch < rowBytes) return D3DERR_INVALIDCALL;
  // NV12 and YV12 chroma takes half as many bytes as the luma, so 1080 luma rows need 1620 rows of
  // storage.
  uint64_t rows = Planar(format) ? uint64_t(height) + height / 2 : height;
  uint64_t bytes = rows * pitch;
  if (bytes > kMaxSurfaceBytes) return D3DERR_OUTOFVIDEOMEMORY;

  D3DSURFACE_DESC desc = {};
  desc.Format = format;
  desc.Type = D3DRTYPE_SURFACE;
  desc.Usage = 1;  // a render target
  desc.Pool = pool;
  desc.MultiSampleType = D3DMULTISAMPLE_NONE;
  desc.Width = width;
  desc.Height = height;
  for (UINT i = 0; i < count; ++i) {
    Bits bits(static_cast<uint8_t*>(calloc(1, bytes)));
    Surface* surface = bits ? new (std::nothrow) Surface(device, desc, pitch, std::move(bits)) : nullptr;
    if (!surface) {
      // Undoes the surfaces already made and clears their slots, so the caller has nothing to
      // release after a failure.
      for (UINT j = 0; j < i; ++j) {
        surfaces[j]->Release();
        surfaces[j] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    surfaces[i] = surface;
  }
  return S_OK;
}

}  // namespace d3dstandin

// Surfaces in plain memory, laid out as a driver would: rows padded to the
// pitch, the chroma of NV12 and YV12 below the luma.
#ifndef KESTREL_PLATFORM_D3D_SURFACE_H
#define KESTREL_PLATFORM_D3D_SURFACE_H

#include "platform/d3d.h"

namespace d3dstandin {

// Creates `count` surfaces into `surfaces`, all or none.
HRESULT CreateSurfaces(IDirect3DDevice9* device, UINT width, UINT height, UINT count, D3DFORMAT format,
                       D3DPOOL pool, IDirect3DSurface9** surfaces);

}  // namespace d3dstandin

#endif  // KESTREL_PLATFORM_D3D_SURFACE_H

// Direct3D 9, DXVA2 and the one User32 call the frame-memory code needs. On
// Windows these are the real headers; elsewhere our own stand-ins with the same
// names, argument orders and constants, so one source compiles against both.
#ifndef KESTREL_PLATFORM_D3D_H
#define KESTREL_PLATFORM_D3D_H

#if defined(_WIN32)
#include <d3d9.h>
#include <dxva2api.h>
#include <windows.h>
#else
#include "platform/d3d/d3d9_standin.h"
#include "platform/d3d/dxva2_standin.h"
#include "platform/d3d/user32_standin.h"
#endif

#endif  // KESTREL_PLATFORM_D3D_H

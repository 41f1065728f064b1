// The one User32 call the device set-up makes: a window to own the device.
#ifndef KESTREL_PLATFORM_D3D_USER32_STANDIN_H
#define KESTREL_PLATFORM_D3D_USER32_STANDIN_H

#include "platform/d3d/unknown_standin.h"

HWND WindowFromPoint(POINT Point);

#endif  // KESTREL_PLATFORM_D3D_USER32_STANDIN_H

// libva, loaded at run time by each display that needs it, so that the
// library loads on machines without libva: only a hardware session on a
// machine with a render node uses it. Each display takes its own reference
// to libva's modules and releases it with the display (the dynamic loader
// counts them), so nothing is loaded by the library itself, nothing outlives
// the last display and no two encoder objects share anything of ours.
#ifndef KESTREL_PLATFORM_VA_LOADER_H
#define KESTREL_PLATFORM_VA_LOADER_H

#include "platform/va_display.h"

// The modules a display is made with, by file name as the dynamic loader
// searches for them: libva itself (vaInitialize, vaTerminate, the message
// callbacks) and its DRM back end (vaGetDisplayDRM).
struct VaModules {
  const char* va;
  const char* drm;
};
inline constexpr VaModules kVaModules = {"libva.so.2", "libva-drm.so.2"};

// Loads `modules` and takes their entry points, then opens `node` and
// initialises a display on it. False, with nothing open or loaded, when a
// module or an entry point is missing or either step fails.
[[nodiscard]] bool OpenVaDisplayWith(const VaModules& modules, const char* node, VaDisplayParts* parts);
// vaTerminate, the node's descriptor closed, the modules released.
void CloseVaDisplayWith(VaDisplayParts* parts);

#endif  // KESTREL_PLATFORM_VA_LOADER_H

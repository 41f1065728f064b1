// Whether the machine has a device a hardware encoder of the video API can
// run on. The hardware probe asks this first: a hardware runtime installed
// without its GPU still opens sessions, starts threads and keeps state, and
// none of that helps on a machine that has nothing for it to drive.
#ifndef KESTREL_PLATFORM_HARDWARE_DEVICE_H
#define KESTREL_PLATFORM_HARDWARE_DEVICE_H

#include <string>

// On Windows always true, with no node: the session and the encoder's
// answer decide. Else true when FindIntelRenderNode finds a node under
// /dev/dri, whose path `renderNode` gets (the hardware sessions' VA display
// opens on it). A seam each program chooses: the library links the real one
// (kestrel_device_real, platform/device_real.cpp), the tests of the scripted
// video API a device of their own.
bool PlatformHardwareDevice(std::string* renderNode);

// True when `devDir` holds a render node (renderD*) whose device, as
// `sysDrmDir`/<node>/device/vendor tells, is Intel's (0x8086); a node whose
// vendor cannot be read counts too, and the probe decides. Of several, the
// first by name; `node` (when not null) gets its path.
bool FindIntelRenderNode(const char* devDir, const char* sysDrmDir, std::string* node);
bool IntelRenderNodePresent(const char* devDir, const char* sysDrmDir);

#endif  // KESTREL_PLATFORM_HARDWARE_DEVICE_H

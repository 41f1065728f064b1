// Whether this machine has a hardware encoder the video API can drive.
#ifndef KESTREL_ENCODER_HARDWARE_PROBE_H
#define KESTREL_ENCODER_HARDWARE_PROBE_H

#include <vpl/mfxvideo++.h>

#include <string>

#include "platform/va_display.h"

// Without a device for it (PlatformHardwareDevice) false at once, touching no
// runtime; on Linux also when no VA display opens on the device's render
// node. Otherwise opens a hardware session (API 1.0) in `session`, sets the
// display on it, and asks its encoder whether it takes an ordinary AVC
// parameter set; the session is closed again and its handle cleared, then
// the display, before returning. True only when the session opens without a
// warning and the encoder answers MFX_ERR_NONE or a warning; `renderNode`
// then gets the node (empty on Windows). A session alone proves nothing: a
// hardware runtime installed on a machine without its GPU opens sessions
// whose encoder refuses everything.
bool ProbeHardware(MFXVideoSession* session, std::string* renderNode);

// Sets an open display on a hardware session, as the vendor's runtimes on
// Linux need before Query and Init; a display that is not open (Windows,
// where the Direct3D device manager is set with the allocator) sets nothing.
[[nodiscard]] mfxStatus SetHardwareDevice(mfxSession session, const VaDisplay& display);

#endif  // KESTREL_ENCODER_HARDWARE_PROBE_H

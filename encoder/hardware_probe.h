// Whether this machine has a hardware encoder the video API can drive.
#ifndef KESTREL_ENCODER_HARDWARE_PROBE_H
#define KESTREL_ENCODER_HARDWARE_PROBE_H

#include <vpl/mfxvideo++.h>

// Without a device for it (PlatformHardwareDevicePresent) false at once,
// touching no runtime. Otherwise opens a hardware session (API 1.0) in
// `session` and asks its encoder whether it takes an ordinary AVC parameter
// set; the session is closed again and its handle cleared before returning.
// True only when the session opens without a warning and the encoder answers
// MFX_ERR_NONE or a warning. A session alone proves nothing: a hardware
// runtime installed on a machine without its GPU opens sessions whose
// encoder refuses everything.
bool ProbeHardware(MFXVideoSession* session);

#endif  // KESTREL_ENCODER_HARDWARE_PROBE_H

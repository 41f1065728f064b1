// The machine as the library sees it: its render node and a VA display on
// it. The shipped library and every program on the real video API link this
// unit; tests of the scripted video API link a machine of their own
// (tests/fake_mfx) instead.
#include "platform/hardware_device.h"
#include "platform/va_display.h"

#if defined(_WIN32)

bool PlatformHardwareDevice(std::string* renderNode) {
  if (renderNode) renderNode->clear();
  return true;
}

bool PlatformOpenVaDisplay(const char*, VaDisplayParts*) {
  return false;
}

void PlatformCloseVaDisplay(VaDisplayParts*) {}

#else

#include "platform/va_loader.h"

bool PlatformHardwareDevice(std::string* renderNode) {
  return FindIntelRenderNode("/dev/dri", "/sys/class/drm", renderNode);
}

bool PlatformOpenVaDisplay(const char* node, VaDisplayParts* parts) {
  return OpenVaDisplayWith(kVaModules, node, parts);
}

void PlatformCloseVaDisplay(VaDisplayParts* parts) {
  CloseVaDisplayWith(parts);
}

#endif

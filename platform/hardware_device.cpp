#include "platform/hardware_device.h"

#if defined(_WIN32)

bool PlatformHardwareDevicePresent() {
  return true;
}

bool IntelRenderNodePresent(const char*, const char*) {
  return false;
}

#else

#include <dirent.h>
#include <stdio.h>
#include <string.h>

namespace {

const unsigned kIntelVendor = 0x8086;

bool IntelOrUnknown(const char* sysDrmDir, const char* node) {
  char path[512];
  if (snprintf(path, sizeof(path), "%s/%s/device/vendor", sysDrmDir, node) >= static_cast<int>(sizeof(path)))
    return true;
  FILE* file = fopen(path, "r");
  if (!file) return true;
  unsigned vendor = 0;
  const bool read = fscanf(file, "%x", &vendor) == 1;
  fclose(file);
  return !read || vendor == kIntelVendor;
}

}  // namespace

bool IntelRenderNodePresent(const char* devDir, const char* sysDrmDir) {
  DIR* dir = opendir(devDir);
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "renderD", 7) != 0) continue;
    if (IntelOrUnknown(sysDrmDir, entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

__attribute__((weak)) bool PlatformHardwareDevicePresent() {
  return IntelRenderNodePresent("/dev/dri", "/sys/class/drm");
}

#endif

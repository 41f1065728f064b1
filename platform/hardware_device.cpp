/*
 * Finds an Intel render node by listing the device directory and checking each candidate's vendor
 * in sysfs. On Windows the search finds nothing.
 */
#include "platform/hardware_device.h"

#if defined(_WIN32)

bool FindIntelRenderNode(const char*, const char*, std::string*) {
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
  // snprintf returns the length it needed, so a result of 512 or more means the path was cut; the
  // vendor then counts as unknown and the node is kept.
  if (snprintf(path, sizeof(path), "%s/%s/device/vendor", sysDrmDir, node) >= static_cast<int>(sizeof(path)))
    return true;
  FILE* file = fopen(path, "r");
  if (!file) return true;
  unsigned vendor = 0;
  // %x accepts a leading 0x, so the text 0x8086 reads as the Intel number.
  const bool read = fscanf(file, "%x", &vendor) == 1;
  fclose(file);
  return !read || vendor == kIntelVendor;
}

}  // namespace

bool FindIntelRenderNode(const char* devDir, const char* sysDrmDir, std::string* node) {
  DIR* dir = opendir(devDir);
  if (!dir) return false;
  // Holds a copy of the name, because a later readdir may overwrite the entry.
  std::string first;
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "renderD", 7) != 0) continue;
    if (!IntelOrUnknown(sysDrmDir, entry->d_name)) continue;
    // Numbers of one width (renderD128 and up): the first by name is the
    // first device.
    if (first.empty() || strcmp(entry->d_name, first.c_str()) < 0) first = entry->d_name;
  }
  closedir(dir);
  if (first.empty()) return false;
  if (node) *node = std::string(devDir) + "/" + first;
  return true;
}

#endif

bool IntelRenderNodePresent(const char* devDir, const char* sysDrmDir) {
  return FindIntelRenderNode(devDir, sysDrmDir, nullptr);
}

/*
 * Owns one VA display through the platform's open and close steps, holding either all of it or
 * nothing.
 */
#include "platform/va_display.h"

bool VaDisplay::Open(const char* node) {
  Close();
  if (!node) return false;
  VaDisplayParts opened;
  if (!PlatformOpenVaDisplay(node, &opened)) return false;
  parts = opened;
  return true;
}

void VaDisplay::Close() {
  if (!parts.display) return;
  PlatformCloseVaDisplay(&parts);
  parts = VaDisplayParts();
}

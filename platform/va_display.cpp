#include "platform/va_display.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>
#endif

bool VaDisplay::Open(const char* node) {
  Close();
  if (!node) return false;
  int opened = -1;
  void* handle = PlatformOpenVaDisplay(node, &opened);
  if (!handle) return false;
  display = handle;
  descriptor = opened;
  return true;
}

void VaDisplay::Close() {
  if (!display) return;
  PlatformCloseVaDisplay(display, descriptor);
  display = nullptr;
  descriptor = -1;
}

#if defined(_WIN32)

void* PlatformOpenVaDisplay(const char*, int*) {
  return nullptr;
}

void PlatformCloseVaDisplay(void*, int) {}

#else

__attribute__((weak)) void* PlatformOpenVaDisplay(const char* node, int* descriptor) {
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  VADisplay display = vaGetDisplayDRM(fd);
  if (!display) {
    close(fd);
    return nullptr;
  }
  // libva prints its messages to the standard streams; the library prints
  // nothing but its trace.
  vaSetErrorCallback(display, nullptr, nullptr);
  vaSetInfoCallback(display, nullptr, nullptr);
  int major = 0, minor = 0;
  if (vaInitialize(display, &major, &minor) != VA_STATUS_SUCCESS) {
    vaTerminate(display);
    close(fd);
    return nullptr;
  }
  *descriptor = fd;
  return display;
}

__attribute__((weak)) void PlatformCloseVaDisplay(void* display, int descriptor) {
  vaTerminate(static_cast<VADisplay>(display));
  if (descriptor >= 0) close(descriptor);
}

#endif

// A VA display on a DRM render node: what the vendor's hardware runtimes on
// Linux need set on a session (MFX_HANDLE_VA_DISPLAY) before Query and Init.
// One owner: the display is initialised on the node's descriptor and both go
// with the object. On Windows nothing opens (the Direct3D device manager
// serves there, set with the allocator).
#ifndef KESTREL_PLATFORM_VA_DISPLAY_H
#define KESTREL_PLATFORM_VA_DISPLAY_H

class VaDisplay {
 public:
  VaDisplay() = default;
  ~VaDisplay() { Close(); }
  VaDisplay(const VaDisplay&) = delete;
  VaDisplay& operator=(const VaDisplay&) = delete;

  // Opens `node` and initialises a display on it; a display already open is
  // closed first. False, with nothing held, when either step fails.
  [[nodiscard]] bool Open(const char* node);
  // vaTerminate, then the node's descriptor closed; nothing when not open.
  void Close();
  // The VADisplay, null when none is open.
  void* Handle() const { return display; }

 private:
  void* display = nullptr;
  int descriptor = -1;
};

// The two steps VaDisplay takes, weak so that the scripted video API of the
// tests can stand in a display of its own. Open answers the display and
// stores the node's descriptor, or null with nothing left open.
void* PlatformOpenVaDisplay(const char* node, int* descriptor);
void PlatformCloseVaDisplay(void* display, int descriptor);

#endif  // KESTREL_PLATFORM_VA_DISPLAY_H

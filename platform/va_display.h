// A VA display on a DRM render node: what the vendor's hardware runtimes on
// Linux need set on a session (MFX_HANDLE_VA_DISPLAY) before Query and Init.
// One owner: the display is initialised on the node's descriptor and both go
// with the object, as does the reference to libva it was made with. On
// Windows nothing opens (the Direct3D device manager serves there, set with
// the allocator).
#ifndef KESTREL_PLATFORM_VA_DISPLAY_H
#define KESTREL_PLATFORM_VA_DISPLAY_H

// What an open display holds, filled by PlatformOpenVaDisplay and given back
// whole to PlatformCloseVaDisplay.
struct VaDisplayParts {
  void* display = nullptr;  // the VADisplay
  int descriptor = -1;      // the render node
  void* libva = nullptr;    // libva's modules, loaded for this display
  void* libvaDrm = nullptr;
};

class VaDisplay {
 public:
  VaDisplay() = default;
  ~VaDisplay() { Close(); }
  VaDisplay(const VaDisplay&) = delete;
  VaDisplay& operator=(const VaDisplay&) = delete;

  // Opens `node` and initialises a display on it; a display already open is
  // closed first. False, with nothing held, when either step fails.
  [[nodiscard]] bool Open(const char* node);
  // vaTerminate, then the node's descriptor closed and libva released;
  // nothing when not open.
  void Close();
  // The VADisplay, null when none is open.
  void* Handle() const { return parts.display; }

 private:
  VaDisplayParts parts;
};

// The two steps VaDisplay takes, a seam each program chooses: the library
// links the real ones (kestrel_device_real, platform/device_real.cpp, over
// platform/va_loader.h), the tests of the scripted video API a display of
// its own. Open fills `parts` and answers true, or false with nothing left
// open or loaded.
[[nodiscard]] bool PlatformOpenVaDisplay(const char* node, VaDisplayParts* parts);
void PlatformCloseVaDisplay(VaDisplayParts* parts);

#endif  // KESTREL_PLATFORM_VA_DISPLAY_H

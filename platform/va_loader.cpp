#include "platform/va_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

namespace {

// A loaded module, released unless kept. RTLD_LOCAL: libva's names stay out
// of the process's global scope, where they could bind other modules'.
class Module {
 public:
  explicit Module(const char* name) : handle(name ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr) {}
  ~Module() {
    if (handle) dlclose(handle);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool Loaded() const { return handle != nullptr; }
  // The entry point `symbol` typed as `Function`, null when the module (or
  // no module) has none.
  template <typename Function>
  Function Find(const char* symbol) const {
    return handle ? reinterpret_cast<Function>(dlsym(handle, symbol)) : nullptr;
  }
  void* Keep() {
    void* kept = handle;
    handle = nullptr;
    return kept;
  }

 private:
  void* handle;
};

// The node's descriptor, closed unless kept.
class Descriptor {
 public:
  explicit Descriptor(const char* node) : fd(open(node, O_RDWR | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return fd; }
  int Keep() {
    const int kept = fd;
    fd = -1;
    return kept;
  }

 private:
  int fd;
};

// What a display needs of libva, typed by libva's own declarations.
struct EntryPoints {
  decltype(&vaGetDisplayDRM) getDisplayDrm;
  decltype(&vaSetErrorCallback) setErrorCallback;
  decltype(&vaSetInfoCallback) setInfoCallback;
  decltype(&vaInitialize) initialize;
  decltype(&vaTerminate) terminate;

  EntryPoints(const Module& va, const Module& drm)
      : getDisplayDrm(drm.Find<decltype(getDisplayDrm)>("vaGetDisplayDRM")),
        setErrorCallback(va.Find<decltype(setErrorCallback)>("vaSetErrorCallback")),
        setInfoCallback(va.Find<decltype(setInfoCallback)>("vaSetInfoCallback")),
        initialize(va.Find<decltype(initialize)>("vaInitialize")),
        terminate(va.Find<decltype(terminate)>("vaTerminate")) {}

  bool Complete() const {
    return getDisplayDrm && setErrorCallback && setInfoCallback && initialize && terminate;
  }
};

}  // namespace

bool OpenVaDisplayWith(const VaModules& modules, const char* node, VaDisplayParts* parts) {
  if (!node || !parts) return false;
  // Both modules before the node: a machine without libva opens nothing.
  Module va(modules.va);
  Module drm(modules.drm);
  if (!va.Loaded() || !drm.Loaded()) return false;
  const EntryPoints entry(va, drm);
  if (!entry.Complete()) return false;

  Descriptor descriptor(node);
  if (descriptor.Get() < 0) return false;
  VADisplay display = entry.getDisplayDrm(descriptor.Get());
  if (!display) return false;
  // libva prints its messages to the standard streams; the library prints
  // nothing but its trace.
  entry.setErrorCallback(display, nullptr, nullptr);
  entry.setInfoCallback(display, nullptr, nullptr);
  int major = 0, minor = 0;
  if (entry.initialize(display, &major, &minor) != VA_STATUS_SUCCESS) {
    entry.terminate(display);
    return false;
  }
  parts->display = display;
  parts->descriptor = descriptor.Keep();
  parts->libva = va.Keep();
  parts->libvaDrm = drm.Keep();
  return true;
}

void CloseVaDisplayWith(VaDisplayParts* parts) {
  if (!parts || !parts->display) return;
  // The same module answered at the open, so the entry point is there.
  const auto terminate = reinterpret_cast<decltype(&vaTerminate)>(dlsym(parts->libva, "vaTerminate"));
  if (terminate) terminate(static_cast<VADisplay>(parts->display));
  if (parts->descriptor >= 0) close(parts->descriptor);
  // The display is gone before the modules that made it.
  if (parts->libvaDrm) dlclose(parts->libvaDrm);
  if (parts->libva) dlclose(parts->libva);
  *parts = VaDisplayParts();
}

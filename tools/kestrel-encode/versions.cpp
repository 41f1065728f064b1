#include "tools/kestrel-encode/versions.h"

#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "client/library_loader.h"
#include "client/status_text.h"
#include "tools/kestrel-encode/properties.h"
#include "tools/kestrel-encode/stream_writer.h"

namespace kestrel_encode {

namespace {

struct Module {
  const char* role;
  const char* fragment;  // a piece of the file name that marks it
  std::string path;
};

int Collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<std::vector<Module>*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  const char* base = strrchr(info->dlpi_name, '/');
  base = base ? base + 1 : info->dlpi_name;
  for (Module& m : *modules)
    if (m.path.empty() && strstr(base, m.fragment)) m.path = info->dlpi_name;
  return 0;
}

// "/usr/lib/libx264.so.164 (libx264.so.164)": the name it was loaded by and,
// when that is a link, the file it resolves to, whose name carries the
// version.
std::string Describe(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved) || path == resolved) return path;
  return path + " -> " + resolved;
}

void NoBuffer(void*, uint8_t** buffer) {
  *buffer = nullptr;
}
void NoOutput(void*, uint8_t*, const OutputFormatInfo*, uint32_t, int64_t, int32_t) {}

}  // namespace

std::string VersionText(const Options& options) {
  // The version of the header it was built with, which is the library's.
  std::string text = "kestrel-encode " + std::to_string(KESTREL_VERSION_MAJOR) + "." +
                     std::to_string(KESTREL_VERSION_MINOR) + "." + std::to_string(KESTREL_VERSION_PATCH) +
                     "\n";
  text += "muxers:      " + MuxerVersions() + "\n";
  kestrel_client::KestrelLibrary library;
  std::string error;
  if (!library.Load(options.library, &error)) return text + "library:     not loaded: " + error + "\n";
  // The dispatcher loads the runtime, and the runtime libx264, when a
  // session opens: start an encoder for a moment to see which.
  CKestrel* encoder = library.create(0, 0);
  HRESULT started = E_FAIL;
  if (encoder) {
    FrameFormat format = {1, 320, 240, 4, 3, 3000};
    encoder->SetInputFormat(&format);
    // As the encode would be set (the implementation decides the runtime);
    // a value the library refuses is the encode's news, not this one's.
    for (const PropertyRequest& p : options.properties) (void)encoder->SetProperty(p.row->key, &p.value);
    encoder->CommitProperties();
    encoder->SetBufferCallback(encoder, &NoBuffer);
    encoder->SetOutputCallback(encoder, &NoOutput);
    started = encoder->Start();
  }
  std::vector<Module> modules = {{"library:    ", "Kestrel", ""},
                                 {"dispatcher: ", "libvpl.so", ""},
                                 {"runtime:    ", "libvplswref", ""},
                                 {"runtime:    ", "libmfxhw", ""},
                                 {"libx264:    ", "libx264", ""}};
  dl_iterate_phdr(&Collect, &modules);
  if (modules[0].path.empty()) modules[0].path = library.Path();
  for (const Module& m : modules)
    if (!m.path.empty()) text += std::string(m.role) + " " + Describe(m.path) + "\n";
  if (started != S_OK)
    text += "(an encoder could not be started: status " + kestrel_client::StatusText(started) + ")\n";
  if (encoder) {
    encoder->Stop();
    library.destroy(encoder);
  }
  return text;
}

}  // namespace kestrel_encode

// Finds libKestrel_x64.so for the element: beside the plug-in, in the
// library folder above it, in the folder it was installed into, then the
// system's search.
#ifndef KESTREL_HOSTS_GSTREAMER_PLUGIN_LIBRARY_H
#define KESTREL_HOSTS_GSTREAMER_PLUGIN_LIBRARY_H

#include <string>
#include <vector>

#include "tools/kestrel-encode/library_loader.h"

// Most specific first; the last entry is the bare name, left to the loader.
std::vector<std::string> PluginLibraryCandidates();

// explicitPath empty: the candidates in order. A candidate with a folder
// that does not exist is skipped; the first real failure is the one told.
bool LoadPluginLibrary(kestrel_encode::KestrelLibrary* library, const std::string& explicitPath,
                       std::string* error);

// The video API's dispatcher opens the software runtime by its bare name.
// The library's RPATH lets the loader find it beside the library, but not
// when dlopen runs through a sanitizer's interceptor (the test builds): then
// only the system's folders are searched. Opened here from beside the
// library first, it is the one the dispatcher finds in every build.
// Returns the handle to close after the library, or null when there is none.
void* OpenRuntimeBeside(const std::string& libraryPath);

#endif  // KESTREL_HOSTS_GSTREAMER_PLUGIN_LIBRARY_H

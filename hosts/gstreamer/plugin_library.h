// Finds libKestrel_x64.so for the element: beside the plug-in, in the
// library folder above it, in the folder it was installed into, then the
// system's search.
#ifndef KESTREL_HOSTS_GSTREAMER_PLUGIN_LIBRARY_H
#define KESTREL_HOSTS_GSTREAMER_PLUGIN_LIBRARY_H

#include <string>
#include <vector>

#include "library_loader.h"

// Most specific first; the last entry is the bare name, left to the loader.
std::vector<std::string> PluginLibraryCandidates();

// explicitPath empty: the candidates in order. A candidate with a folder
// that does not exist is skipped; the first real failure is the one told.
bool LoadPluginLibrary(KestrelLibrary* library, const std::string& explicitPath, std::string* error);

// The video API's dispatcher opens the software runtime by its bare name,
// which the system loader looks for only in its own folders; opened here
// from beside the library first, it is the one the dispatcher then finds.
// Returns the handle to close after the library, or null when there is none.
void* OpenRuntimeBeside(const std::string& libraryPath);

#endif  // KESTREL_HOSTS_GSTREAMER_PLUGIN_LIBRARY_H

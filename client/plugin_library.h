// Finds libKestrel_x64.so for a plug-in, with the loader every host uses
// (library_loader.h): a path the user gives, else beside the plug-in, in the folder above it, in the folder
// the library was installed into, then through the system's search.
#ifndef KESTREL_CLIENT_PLUGIN_LIBRARY_H
#define KESTREL_CLIENT_PLUGIN_LIBRARY_H

#include <string>
#include <vector>

#include "client/library_loader.h"

namespace kestrel_client {

// Most specific first. anchor: any address inside the plug-in (a function of
// its own), whose folder comes first; the folder above it is the installed
// layout (the plug-in in <libdir>/gstreamer-1.0 or <libdir>/obs-plugins, the
// library in <libdir>); the last entry is the bare name, for the system's
// search, which also reads the plug-in's own RUNPATH.
std::vector<std::string> PluginLibraryCandidates(const void* anchor);

// explicitPath set: that file alone. Else the candidates in order, passing
// over those not there; on failure error says what each place answered.
bool LoadPluginLibrary(KestrelLibrary* library, const std::string& explicitPath, const void* anchor,
                       std::string* error);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_PLUGIN_LIBRARY_H

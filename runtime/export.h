// Entry points of the video API that the dispatcher looks up by name. All
// else in the runtime is hidden.
#ifndef KESTREL_RUNTIME_EXPORT_H
#define KESTREL_RUNTIME_EXPORT_H

#ifdef _WIN32
#define KESTREL_RT_API extern "C" __declspec(dllexport)
#else
#define KESTREL_RT_API extern "C" __attribute__((visibility("default")))
#endif

#endif

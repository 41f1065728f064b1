// --version: this program, and the library, dispatcher, runtime and libx264
// that an encode here would use, found by loading them the way an encode
// does and naming the files they came from.
#ifndef KESTREL_TOOLS_VERSIONS_H
#define KESTREL_TOOLS_VERSIONS_H

#include <string>

#include "tools/kestrel-encode/options.h"

namespace kestrel_encode {

// The text to print; never fails (what cannot be found is said so).
std::string VersionText(const Options& options);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_VERSIONS_H

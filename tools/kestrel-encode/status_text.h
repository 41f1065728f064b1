// Readable names for the library's status values.
#ifndef KESTREL_TOOLS_STATUS_TEXT_H
#define KESTREL_TOOLS_STATUS_TEXT_H

#include <string>

#include "Kestrel.h"

namespace kestrel_encode {

std::string StatusText(HRESULT status);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_STATUS_TEXT_H

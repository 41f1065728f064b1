// Readable names for the library's status values.
#ifndef KESTREL_TOOLS_STATUS_TEXT_H
#define KESTREL_TOOLS_STATUS_TEXT_H

#include <string>

#include "Kestrel.h"

std::string StatusText(HRESULT status);

#endif  // KESTREL_TOOLS_STATUS_TEXT_H

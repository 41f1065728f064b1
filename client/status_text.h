// Readable names for the library's status values.
#ifndef KESTREL_CLIENT_STATUS_TEXT_H
#define KESTREL_CLIENT_STATUS_TEXT_H

#include <string>

#include "Kestrel.h"

namespace kestrel_client {

std::string StatusText(HRESULT status);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_STATUS_TEXT_H

/*
 * Turns a status into text for messages: the number comes first, then a name in brackets where the
 * switch knows one, so an unknown status still shows its value.
 */
#include "status_text.h"

#include <stdio.h>

std::string StatusText(HRESULT status) {
  const char* name = nullptr;
  switch (status) {
    case S_OK:
      name = "done";
      break;
    case KESTREL_NOT_DONE:
      name = "not done";
      break;
    case E_FAIL:
      name = "failed";
      break;
    case E_INVALIDARG:
      name = "invalid argument";
      break;
    case E_POINTER:
      name = "null pointer";
      break;
    case E_ACCESSDENIED:
      name = "not writable";
      break;
    case E_UNEXPECTED:
      name = "unexpected failure";
      break;
    case -1:
      name = "video API: unknown error";
      break;
    case -2:
      name = "video API: null pointer";
      break;
    case -3:
      name = "video API: unsupported";
      break;
    case -4:
      name = "video API: memory allocation";
      break;
    case -5:
      name = "video API: not enough buffer";
      break;
    case -6:
      name = "video API: invalid handle";
      break;
    case -7:
      name = "video API: lock memory";
      break;
    case -8:
      name = "video API: not initialised";
      break;
    case -9:
      name = "video API: not found";
      break;
    case -15:
      name = "video API: invalid video parameters";
      break;
    case -16:
      name = "video API: undefined behaviour";
      break;
    case -17:
      name = "video API: device failed";
      break;
    // name stays null here, and the number is returned alone: -10 gives "-10", while -8 gives "-8
    // (video API: not initialised)".
    default:
      break;
  }
  char number[32];
  // Large negative values are failure codes usually written in hex, so -2147467259 prints as
  // 0x80004005. The small negative codes and those from zero up stay decimal. Either form fits the
  // buffer with room to spare.
  if (status < -100)
    snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
  else
    snprintf(number, sizeof number, "%d", static_cast<int>(status));
  return name ? std::string(number) + " (" + name + ")" : std::string(number);
}

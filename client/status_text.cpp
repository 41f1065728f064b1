/*
 * Formats a status as its number followed by a short name in brackets, or as the number alone when
 * it has no name here. One switch covers both the COM results and the video API's small negative
 * codes, so the values of its cases must all differ.
 */
#include "client/status_text.h"

#include <stdio.h>

namespace kestrel_client {

namespace {

// The video API's other failure statuses (mfxStatus, named as its headers
// name them), which the library passes on as they come; the header names the
// four a host meets most.
constexpr HRESULT kMfxErrUnknown = -1;             // MFX_ERR_UNKNOWN
// These are plain small negatives, not COM failure codes with a facility, which is why StatusText
// prints them in decimal.
constexpr HRESULT kMfxErrNotEnoughBuffer = -5;     // MFX_ERR_NOT_ENOUGH_BUFFER
constexpr HRESULT kMfxErrInvalidHandle = -6;       // MFX_ERR_INVALID_HANDLE
constexpr HRESULT kMfxErrLockMemory = -7;          // MFX_ERR_LOCK_MEMORY
constexpr HRESULT kMfxErrNotFound = -9;            // MFX_ERR_NOT_FOUND
constexpr HRESULT kMfxErrInvalidVideoParam = -15;  // MFX_ERR_INVALID_VIDEO_PARAM
constexpr HRESULT kMfxErrUndefinedBehavior = -16;  // MFX_ERR_UNDEFINED_BEHAVIOR
constexpr HRESULT kMfxErrDeviceFailed = -17;       // MFX_ERR_DEVICE_FAILED

}  // namespace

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
    // A null pointer can be reported by the library or by the video API; the "video API:" prefix
    // on the later names keeps the two apart.
    case E_POINTER:
      name = "null pointer";
      break;
    case E_ACCESSDENIED:
      name = "not writable";
      break;
    case E_UNEXPECTED:
      name = "unexpected failure";
      break;
    case kMfxErrUnknown:
      name = "video API: unknown error";
      break;
    case KESTREL_ERR_NULL_PTR:
      name = "video API: null pointer";
      break;
    case KESTREL_ERR_UNSUPPORTED:
      name = "video API: unsupported";
      break;
    case KESTREL_ERR_MEMORY_ALLOC:
      name = "video API: memory allocation";
      break;
    case kMfxErrNotEnoughBuffer:
      name = "video API: not enough buffer";
      break;
    case kMfxErrInvalidHandle:
      name = "video API: invalid handle";
      break;
    case kMfxErrLockMemory:
      name = "video API: lock memory";
      break;
    case KESTREL_ERR_NOT_INITIALIZED:
      name = "video API: not initialised";
      break;
    case kMfxErrNotFound:
      name = "video API: not found";
      break;
    case kMfxErrInvalidVideoParam:
      name = "video API: invalid video parameters";
      break;
    case kMfxErrUndefinedBehavior:
      name = "video API: undefined behaviour";
      break;
    case kMfxErrDeviceFailed:
      name = "video API: device failed";
      break;
    // The name stays null, and the number is returned without brackets.
    default:
      break;
  }
  char number[32];
  // COM failures are large negatives when read as signed, and are known by their hex form: E_FAIL
  // prints as "0x80004005 (failed)". From -100 up the number is decimal, as in "-5 (video API: not
  // enough buffer)". Either form fits well within the 32 bytes.
  if (status < -100)
    snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
  else
    snprintf(number, sizeof number, "%d", static_cast<int>(status));
  return name ? std::string(number) + " (" + name + ")" : std::string(number);
}

}  // namespace kestrel_client

// The Win32 and OLE Automation pieces the library uses. On Windows these are
// the real headers; elsewhere a small stand-in of our own with the same names
// and the same 32-bit layouts.
#ifndef KESTREL_PLATFORM_WIN32_H
#define KESTREL_PLATFORM_WIN32_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, whose types it uses.
#include <oleauto.h>
#else
#include <pthread.h>

#include "Kestrel.h"  // HRESULT, GUID and the status codes

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef uint16_t WORD;
typedef uint16_t VARTYPE;
typedef void* HANDLE;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef GUID IID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}
inline bool operator==(const GUID& a, const GUID& b) {
  return IsEqualGUID(a, b);
}
inline bool operator!=(const GUID& a, const GUID& b) {
  return !IsEqualGUID(a, b);
}

// Re-entrant for the owning thread, like the Win32 object.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

enum VARENUM : VARTYPE { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8, VT_INT = 22 };

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    INT intVal;
    BSTR bstrVal;
    int64_t llVal;
  };
};

void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);
BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);
#endif

#endif  // KESTREL_PLATFORM_WIN32_H

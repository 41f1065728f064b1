/*
 * Provides critical sections, VARIANT clearing and length-prefixed strings over POSIX threads and
 * the C heap. A section has to be initialised before it is entered and deleted only once no thread
 * holds it. A string's pointer lies past the start of its heap block, so it goes back through
 * SysFreeString, directly or by VariantClear, not through free.
 */
#include "platform/win32.h"

#include <stdlib.h>
#include <string.h>

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A normal mutex would deadlock when its owner enters again.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutex_lock(&section->mutex);
}
void LeaveCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutex_unlock(&section->mutex);
}
void DeleteCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutex_destroy(&section->mutex);
}

void VariantInit(VARIANT* value) {
  memset(value, 0, sizeof *value);
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  // Zero is also VT_EMPTY, so a second clear frees nothing.
  memset(value, 0, sizeof *value);
  return S_OK;
}

// Like the OLE original, the length in bytes sits just before the text.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t length = 0;
  while (text[length]) ++length;
  uint32_t bytes = static_cast<uint32_t>(length * sizeof(OLECHAR));
  // Prefix, text and terminator: two characters take 4 + 4 + 2 = 10 bytes.
  char* block = static_cast<char*>(malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  memcpy(block, &bytes, sizeof bytes);
  memcpy(block + sizeof bytes, text, bytes + sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(block + sizeof bytes);
}

void SysFreeString(BSTR text) {
  if (text) free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

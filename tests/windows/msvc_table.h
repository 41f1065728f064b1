// The table of a CKestrel object as a host compiled with MSVC sees it: on x64
// MSVC passes the object as the first argument of every virtual call, so a
// C record of function pointers taking the object first is an exact model.
#ifndef KESTREL_TESTS_WINDOWS_MSVC_TABLE_H
#define KESTREL_TESTS_WINDOWS_MSVC_TABLE_H

#include <stddef.h>

#include "Kestrel.h"

extern "C" {
typedef HRESULT (*EncodeFrameSlot)(void* self, const uint8_t* frame, const FrameFormat* newFormat,
                                   int32_t frameSize, int64_t timeStamp, int32_t userValue);

struct KestrelTable {
  void* (*DeletingDestructor)(void* self, unsigned int flags);  // slot 0; bit 0 frees
  HRESULT (*SetInputFormat)(void* self, const FrameFormat* format);
  HRESULT (*GetInfo)(void* self, int32_t* first, int32_t* second);
  HRESULT (*SetProperty)(void* self, const GUID* key, const int32_t* value);
  HRESULT (*GetProperty)(void* self, const GUID* key, int32_t* value);
  HRESULT (*GetPropertyDefault)(void* self, const GUID* key, int32_t* value);
  HRESULT (*ResetProperties)(void* self);
  HRESULT (*CommitProperties)(void* self);
  HRESULT (*SetBufferCallback)(void* self, void* context, BufferRequestCallback fn);
  HRESULT (*SetOutputCallback)(void* self, void* context, OutputCallback fn);
  HRESULT (*Start)(void* self);
  HRESULT (*Stop)(void* self);
  EncodeFrameSlot EncodeFrame;
  HRESULT (*Flush)(void* self);
};
}

static_assert(offsetof(KestrelTable, SetInputFormat) == 1 * sizeof(void*), "slot 1");
static_assert(offsetof(KestrelTable, EncodeFrame) == 12 * sizeof(void*), "slot 12");
static_assert(sizeof(KestrelTable) == 14 * sizeof(void*), "fourteen slots");

#endif  // KESTREL_TESTS_WINDOWS_MSVC_TABLE_H

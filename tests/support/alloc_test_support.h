// Small builders shared by the allocator tests.
#ifndef KESTREL_TESTS_SUPPORT_ALLOC_TEST_SUPPORT_H
#define KESTREL_TESTS_SUPPORT_ALLOC_TEST_SUPPORT_H

#include <stddef.h>
#include <string.h>

#include "alloc/mfx_records.h"

// Everything is zeroed before the named fields are filled, so a field not set here reaches the
// allocator as 0. The crop covers the full frame, and the chroma format stays 4:2:0 whatever
// fourCC is passed.
inline mfxFrameAllocRequest MakeRequest(mfxU16 type, mfxU32 fourCC = MFX_FOURCC_NV12, mfxU16 width = 64,
                                        mfxU16 height = 64, mfxU16 suggested = 4, mfxU16 minimum = 1) {
  mfxFrameAllocRequest request;
  memset(&request, 0, sizeof request);
  request.Type = type;
  request.Info.FourCC = fourCC;
  request.Info.Width = width;
  request.Info.Height = height;
  request.Info.CropW = width;
  request.Info.CropH = height;
  request.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  request.NumFrameSuggested = suggested;
  request.NumFrameMin = minimum;
  return request;
}

inline mfxFrameAllocResponse EmptyResponse() {
  mfxFrameAllocResponse response;
  memset(&response, 0, sizeof response);
  return response;
}

inline mfxFrameData EmptyData() {
  mfxFrameData data;
  memset(&data, 0, sizeof data);
  return data;
}

// Signed distance in bytes, negative when `to` lies before `from`. Both must point into the same
// allocation, since pointer subtraction is defined only there.
inline ptrdiff_t Offset(const void* from, const void* to) {
  return static_cast<const mfxU8*>(to) - static_cast<const mfxU8*>(from);
}

#endif  // KESTREL_TESTS_SUPPORT_ALLOC_TEST_SUPPORT_H

// Plain definitions of the YUY2 loaders: the bytes every vector kernel must
// reproduce exactly.
#ifndef KESTREL_ENCODER_LOADERS_LOADERS_REF_H
#define KESTREL_ENCODER_LOADERS_LOADERS_REF_H

#include <cstdint>

// Chroma rounded down; U and V through their own pointers.
void ConvertYuy2ToNv12Ref(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* source,
                          int32_t width, int32_t height, int32_t pitch);

// Chroma rounded half up; U and V interleaved from uvPlane.
void ConvertYuy2ToNv12BlocksRef(uint8_t* yPlane, uint8_t* uvPlane, const uint8_t* source, int32_t width,
                                int32_t height, int32_t pitch);

#endif  // KESTREL_ENCODER_LOADERS_LOADERS_REF_H

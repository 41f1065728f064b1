// Frame loaders: write one host picture into the planes of an NV12 surface.
// LoadSurface picks the loader, computes the plane origins and maps video
// memory; these functions only move bytes, each with the fastest kernel the
// machine runs (UsableCpuLevel).
//
// Every kernel writes h / 2 row pairs (an odd last row is left untouched) and
// w / 2 pixel pairs per row (an odd last column is left untouched). Nothing
// outside the w x h rectangle at `pitch` is written. The host buffer may sit
// at any address. Callers pass pitch >= width; width or height <= 0 writes
// nothing.
#ifndef KESTREL_ENCODER_LOADERS_LOADERS_H
#define KESTREL_ENCODER_LOADERS_LOADERS_H

#include <cstdint>

// Packed 4:2:2 YUY2 (Y0 U Y1 V, rows of 2 x width bytes, no gap) to NV12. Each
// chroma sample is the average of the two vertically adjacent samples rounded
// down, (a + b) / 2. U goes to even offsets of uPlane rows, V to even offsets of
// vPlane rows; vPlane is normally uPlane + 1 (interleaved NV12 chroma).
void ConvertYuy2ToNv12(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* source,
                       int32_t width, int32_t height, int32_t pitch);

// The same conversion with chroma rounding halves up, (a + b + 1) / 2, so it
// can differ by one from ConvertYuy2ToNv12: the loader of sizes that are
// multiples of 16. U and V are written interleaved from uvPlane. Other sizes
// are converted too, with the same rounding.
void ConvertYuy2ToNv12RoundUp(uint8_t* yPlane, uint8_t* uvPlane, const uint8_t* source, int32_t width,
                              int32_t height, int32_t pitch);

// NV12 host picture (Y rows of width bytes, then height / 2 UV rows of width
// bytes starting at frame + width x height) copied into the planes at
// yOrigin and uvOrigin, rows `pitch` apart.
void CopyNv12Planes(uint8_t* yOrigin, uint8_t* uvOrigin, int32_t pitch, const uint8_t* frame, int32_t width,
                    int32_t height);

#endif  // KESTREL_ENCODER_LOADERS_LOADERS_H

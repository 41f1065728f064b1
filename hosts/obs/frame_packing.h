// Copies an OBS NV12 frame, whose planes may have a line stride wider than
// the picture, into the tightly packed layout EncodeFrame reads: the Y rows,
// then the interleaved UV rows, in a buffer of width x height x 2 bytes.
#ifndef KESTREL_HOSTS_OBS_FRAME_PACKING_H
#define KESTREL_HOSTS_OBS_FRAME_PACKING_H

#include <stddef.h>
#include <stdint.h>

// The bytes EncodeFrame expects for one frame of width x height.
size_t PackedFrameSize(uint32_t width, uint32_t height);

// planes[0] Y with strides[0], planes[1] UV with strides[1]; out holds
// PackedFrameSize bytes. Strides below the row length are refused (false).
bool PackNv12(const uint8_t* const planes[2], const uint32_t strides[2], uint32_t width, uint32_t height,
              uint8_t* out);

#endif  // KESTREL_HOSTS_OBS_FRAME_PACKING_H

// The failure trace: one line on standard output per failing check, naming the
// source unit that holds the check and the check's number.
#ifndef KESTREL_ENCODER_TRACE_H
#define KESTREL_ENCODER_TRACE_H

extern const char kUnitIntelKestrel[];       // ".\IntelKestrel": encoder object and pipeline
extern const char kUnitSampleUtils[];        // ".\sample_utils": bitstream and aspect helpers
extern const char kUnitTask[];               // ".\task": the task pool
extern const char kUnitD3DFrameAllocator[];  // ".\d3d_frame_allocator": video-memory frames

void TraceError(const char* unit, int number);

#endif  // KESTREL_ENCODER_TRACE_H

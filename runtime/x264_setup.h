// The libx264 settings for a checked configuration.
//
// Faults of libx264 164 (Debian's 0.164.3095) the runtime works around, and
// where; a fault found in libx264 goes on this list with its workaround:
// - Its AVX-512 kernels read memory it has not written, so equal pictures
//   gave other bytes from run to run: off wherever the stream would repeat
//   otherwise (one thread, or no buffer to hold; SetUpX264, x264_setup.cpp).
// - Below one frame a second it wrote the NAL HRD's delay fields past their
//   end while writing the headers: streams carry no NAL HRD (SetUpX264).
// - Its CBR filler reserves the filler and 32 bytes, then the NAL's end pads
//   64 bytes, so a filler ending near the end of its bitstream buffer wrote
//   past it: its filler stays off and the runtime pads CBR frames itself
//   (CbrFiller, cbr_filler.h; written by AvcEncoder).
#ifndef KESTREL_RUNTIME_X264_SETUP_H
#define KESTREL_RUNTIME_X264_SETUP_H

#include <stdint.h>
#include <x264.h>

#include "runtime/encode_config.h"

namespace kestrel_rt {

// False if libx264 refuses the combination. Without a core count, the
// cores this process may use.
bool SetUpX264(const EncodeConfig& cfg, x264_param_t* param);
bool SetUpX264(const EncodeConfig& cfg, x264_param_t* param, unsigned cores);

// Tasks a caller keeps in flight: AsyncDepth, or the usual four.
uint16_t DepthOf(const EncodeConfig& cfg);

// Slice threads when NumThread leaves the choice to the runtime, for a
// picture of that many macroblock rows on that many usable cores.
uint32_t DefaultThreads(uint32_t mbRows, unsigned cores);

// The delay a session may hold, from what its scenario says it is for. An
// interactive one (display remoting, a video conference, remote gaming) has
// someone waiting for every picture: each goes out as soon as it is coded.
// An archive has no one waiting: as much delay as throughput wants. Any other
// scenario, or none, is a live source that can wait a little: the mode's
// delay budget.
enum class DelayClass { kBounded, kLowest, kThroughput };
DelayClass DelayClassOf(const EncodeConfig& cfg);

// How libx264 spreads its work over threads, and how far it looks ahead.
struct ThreadLayout {
  bool sliced = true;             // threads share the slices of a picture
  uint32_t threads = 1;           // slice or frame threads
  uint32_t lookaheadThreads = 1;  // threads of the frame-type and rate analysis; 0: libx264's choice
  int lookahead = 0;              // pictures the rate and frame-type analysis sees ahead
  int syncLookahead = 0;          // pictures a look-ahead thread of its own buffers; 0: on the worker's call
};
// The layout for that many usable cores, within the delay the session may
// hold: the mode's budget, none beyond the B frames (kLowest), or libx264's
// own threading without a bound (kThroughput).
ThreadLayout LayoutFor(const EncodeConfig& cfg, unsigned cores);

// Pictures libx264 may hold before its first output at each mode, so that
// the first coded picture leaves the library (its four tasks and the picture
// itself added) within 18 at balanced and 28 at quality.
int DelayBudgetFor(uint16_t targetUsage);

// Pictures libx264 holds before its first output with these settings; from
// then on every picture brings one out. On the settings before
// x264_encoder_open it is an upper bound (libx264 may lower some of them).
int DelayOf(const x264_param_t& param);

// That bound for a configuration, without opening libx264; 0 if it refuses.
int PredictedDelay(const EncodeConfig& cfg);

// The cores this process may run on.
unsigned UsableCores();

// The keyframe distance libx264 is given: IDR pictures come every
// IdrInterval + 1 GOPs, the I pictures between them are forced per frame.
uint32_t IdrDistance(const EncodeConfig& cfg);

}  // namespace kestrel_rt

#endif

// One coded sequence: a libx264 encoder opened with one configuration, from
// its first IDR picture to the end of its drain. The runtime's worker thread
// is its only user once it is opened.
#ifndef KESTREL_RUNTIME_X264_SEQUENCE_H
#define KESTREL_RUNTIME_X264_SEQUENCE_H

#include <stdint.h>
#include <stdlib.h>
#include <vpl/mfxvideo.h>
#include <x264.h>

#include <memory>

#include "runtime/cbr_filler.h"
#include "runtime/coded_frame_queue.h"
#include "runtime/encode_config.h"

namespace kestrel_rt {

// A coded frame as libx264 left it: the bytes stay valid until the next
// Encode or Drain of the same sequence. CBR's filler data follows them in the
// bitstream: a unit of `filler` bytes (WriteFillerUnit), when not 0.
struct CodedView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t filler = 0;
  CodedFacts facts;
};

// A parameter set for libx264's reconfiguration, allocated where a failure is
// the caller's to report.
struct ParamFree {
  void operator()(x264_param_t* param) const { free(param); }
};
using OwnedParam = std::unique_ptr<x264_param_t, ParamFree>;

// The rates of `config` on their way to a sequence that goes on; null when
// memory runs out.
OwnedParam NewRates(const EncodeConfig& config);

class X264Sequence {
 public:
  // Whether the sequence opened with `from` goes on at `to`. libx264
  // reconfigures a running encoder's VBV (its peak rate and buffer) and, in
  // CBR, the rate with them; the average of a VBR stream is fixed when it
  // opens (its rate control keeps its target for the whole stream), so a VBR
  // target change needs a new sequence.
  static bool TakesInPlace(const EncodeConfig& from, const EncodeConfig& to);

  // Null with *status set when libx264 refuses the configuration.
  static std::unique_ptr<X264Sequence> Open(const EncodeConfig& config, mfxStatus* status);
  ~X264Sequence();
  X264Sequence(const X264Sequence&) = delete;
  X264Sequence& operator=(const X264Sequence&) = delete;

  // Pictures libx264 takes before the first coded frame comes out; from then
  // on every picture brings exactly one out. It follows from the settings
  // alone: look-ahead or B frames, the frame threads, the threaded look-ahead.
  int Delay() const { return delay; }
  uint16_t Profile() const { return profile; }
  uint16_t Level() const { return level; }
  uint16_t Slices() const { return slices; }

  // Takes one picture (libx264 copies it before returning); *out is the
  // coded frame that came out, if any (size 0 when none). False on failure.
  bool Encode(x264_picture_t* in, CodedView* out);
  // The same, at new rates (from NewRates) from this call on. libx264 takes
  // them (x264_encoder_reconfig) for the next frame it starts coding, which
  // with its look-ahead and frame threads is a picture taken up to Delay()
  // pictures before this one, and each frame thread takes them over from the
  // one that started before it; CBR's filler follows them from this call's
  // frame on. Called again before they are taken, the last rates hold.
  bool Encode(x264_picture_t* in, CodedView* out, OwnedParam rates);
  // The next frame libx264 still holds; false when it holds none or fails
  // (*failed tells which).
  bool Drain(CodedView* out, bool* failed);

 private:
  X264Sequence(const EncodeConfig& config) : cfg(config) {}
  bool Call(x264_picture_t* in, CodedView* out);

  EncodeConfig cfg;
  x264_t* encoder = nullptr;
  x264_picture_t outPicture{};
  CbrFiller filler;
  double ticksPerFrame = 0;
  int delay = 0;
  uint16_t profile = 0;
  uint16_t level = 0;
  uint16_t slices = 1;
};

}  // namespace kestrel_rt

#endif

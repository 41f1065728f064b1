// What the stress host's programs are made of: the operations an object's
// thread performs and the calls its callbacks make, one table of names shared
// by the program, its log and the --without switch.
#ifndef KESTREL_TESTS_RELIABILITY_STRESS_MIX_H
#define KESTREL_TESTS_RELIABILITY_STRESS_MIX_H

#include <stdint.h>

#include <string>

namespace kestrel_test {

// From the object's thread.
enum class StressOp : uint8_t {
  kFrames,       // a burst of frames of the format in force (a few of the wrong size, or null)
  kFormatFrame,  // a frame with a new format, then a few more
  kFormat,       // SetInputFormat with a valid format
  kBadFormat,    // SetInputFormat with a refused one
  kProperty,     // a few SetProperty calls
  kCommit,
  kReset,
  kStart,
  kStop,
  kFlush,       // one Flush
  kDrain,       // Flush until a call delivers nothing more
  kDelete,      // DeleteKestrel with frames inside, then a new object
  kHostDelete,  // the host's own C++ delete (the virtual destructor), then a new object
  kNullBuffer,  // the next buffer requests get null
  kHighRate,    // CBR at a very high rate, committed
  kOutputCall,  // arm a call from inside a coming output callback
  kBufferCall,  // arm a call from inside a coming buffer request
  kQuery,       // GetInfo and the read-only properties
  kCallbacks,   // register the callbacks again
  kKeyFrame,    // ask for a key frame: the next frame taken is coded as one
  kCount
};

// From inside a callback.
enum class StressCall : uint8_t {
  kEncode,
  kEncodeFormat,
  kFlush,
  kStop,
  kStart,
  kRestart,  // Stop, then Start
  kFormat,
  kBadFormat,
  kCommit,
  kReset,
  kProperty,
  kQuery,
  kDelete,
  kHostDelete,
  kKeyFrame,
  kCount
};

constexpr int kStressOps = static_cast<int>(StressOp::kCount);
constexpr int kStressCalls = static_cast<int>(StressCall::kCount);

const char* StressOpName(StressOp op);
const char* StressCallName(StressCall call);

// Which of them a run uses. Names: an operation ("frames"), or a call from a
// callback as "output:<call>" or "buffer:<call>" ("output:delete").
struct StressMix {
  bool op[kStressOps];
  bool output[kStressCalls];
  bool buffer[kStressCalls];
  // Calls from either callback while a format change, commit or reset drains
  // the encoder: frames ("encode-in-drain") and Stop ("stop-in-drain", Stop
  // and the restart). Leaving out "output:encode" leaves out these too.
  bool encodeInDrain;
  bool stopInDrain;
  // Calls that take the frame lock (frames, commits, resets) from the
  // callbacks of a Flush, which holds the state lock ("encode-in-flush").
  bool encodeInFlush;

  StressMix();  // everything
  // Leaves out a comma-separated list of names; false (with the name) when
  // one is unknown.
  bool Without(const std::string& names, std::string* unknown);
  std::string Describe() const;  // the names left out, or "every operation"
};

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_RELIABILITY_STRESS_MIX_H

// One object of the stress host: an encoder created, driven and destroyed on
// its own thread by a seeded random program (stress_mix.h), again and again,
// with every frame it hands over and every bitstream it gets back checked
// against what docs/CONTRACT.md promises:
// - after Flush has delivered all it can, every accepted frame came back,
//   exactly once, with its own time stamp, value and format record;
// - no callback after Stop or DeleteKestrel returned;
// - each coded segment decodes without an error, every bitstream gives one
//   picture, that picture is the frame whose stamp came with the bitstream,
//   and the pictures come out in the order the frames went in;
// - every buffer the host hands out holds what docs/CONTRACT.md says it owes
//   (checked on the host's own side), and no delivery is longer than four
//   bytes per pixel of its frame's picture;
// - the frame taken next after a key frame request comes out as an IDR
//   picture, and the request reads back as waiting until one is taken;
// - the statuses say what happened (a refusal changed nothing, a frame was
//   taken only when the answer was S_OK).
#ifndef KESTREL_TESTS_RELIABILITY_STRESS_OBJECT_H
#define KESTREL_TESTS_RELIABILITY_STRESS_OBJECT_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Kestrel.h"
#include "tests/reliability/stress_mix.h"
#include "tests/reliability/stress_picture.h"
#include "tests/reliability/stress_rng.h"
#include "tests/support/frame_ledger.h"
#include "tests/support/h264_decoder.h"

namespace kestrel_test {

enum class StressFault : uint8_t {
  kLost,
  kDuplicated,
  kOutOfOrder,
  kBadDecode,
  kWrongStamp,
  kLateCallback,
  kStatus,
  kBuffer,
  kHang,
  kCount
};
constexpr int kStressFaults = static_cast<int>(StressFault::kCount);
const char* StressFaultName(StressFault fault);  // "lost", "duplicated", ...

// "640x480 NV12 29.97 fps" and "0x80004005" (small values in decimal), for the log.
std::string DescribeFormat(const FrameFormat& format);
std::string StatusText(HRESULT status);

// What a delivered bitstream of the format needs, as Kestrel.h has it: four
// bytes per pixel of the 16-aligned picture, its height aligned to 32 for
// field coding (which a property may turn on at any time, so always).
size_t BufferBytes(const FrameFormat& format);

struct StressTally {
  uint64_t operations = 0, lives = 0, accepted = 0, delivered = 0, dropped = 0, pictures = 0;
  uint64_t faults[kStressFaults] = {};
  void Add(const StressTally& other);
};

class StressObject {
 public:
  StressObject(uint64_t seed, int index, const StressMix& mix);
  ~StressObject();
  StressObject(const StressObject&) = delete;
  StressObject& operator=(const StressObject&) = delete;

  // Runs programs until the deadline, but for at least minOps operations
  // and at most maxOps (0: no bound), or until the first fault; then drains,
  // stops and destroys what is left.
  void Run(std::chrono::steady_clock::time_point deadline, uint64_t minOps, uint64_t maxOps);

  // Safe from another thread (the watchdog).
  int64_t LastProgressMs() const { return progressMs.load(std::memory_order_relaxed); }
  std::string LastLines(size_t lines) const;

  // After Run.
  const StressTally& Tally() const { return tally; }
  bool Failed() const { return !failure.empty(); }
  const std::string& Failure() const { return failure; }

 private:
  struct FrameRecord {
    uint32_t id;  // what its picture spells
    FrameFormat format;
    bool withFormat;        // came with a newFormat
    uint32_t segment;       // the pipeline open it went into, which its bitstream belongs to
    bool keyFrame = false;  // taken while a key frame request waited
  };
  struct Packet {
    uint32_t segment;
    std::vector<uint8_t> bytes;
  };
  struct Plan {
    bool armed = false;
    StressCall call = StressCall::kEncode;
    uint32_t countdown = 0;
  };

  static void OnBuffer(void* context, uint8_t** buffer);
  static void OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue);
  void BufferRequest(uint8_t** buffer);
  void Output(uint8_t* buffer, const OutputFormatInfo* format, uint32_t length, int64_t timeStamp,
              int32_t userValue);
  void CallbackAllowed(const char* which);

  // The program.
  void Step();
  StressOp PickOp();
  StressCall PickCall(const bool* enabled, bool fromBuffer);
  void RunCall(StressCall call, bool fromBuffer);

  // One life: an object from CreateKestrel to its destruction.
  void BeginLife();
  void EndLife(const char* how);
  void Destroy(bool hostDelete);

  // Library calls, each logged and counted.
  template <typename F>
  HRESULT Call(const std::string& what, F call);
  HRESULT Submit(const FrameFormat* newFormat, int kind, bool fromCallback);
  void Frames(int count);
  HRESULT ChangeFormat(const FrameFormat& newFormat, bool fromCallback);
  HRESULT Rebuild(bool reset, bool fromCallback);
  HRESULT FlushOnce(bool fromCallback);
  void Drain();
  void StopEncoder(bool fromCallback);
  HRESULT StartEncoder();
  void SetRandomProperties(int count);
  void AskForKeyFrame();
  void Query();
  void ExpectFormatUnchanged(const char* after);

  // What the host keeps about its frames.
  void Accept(int64_t stamp, int32_t value, const FrameRecord& record);
  void Withdraw(int64_t stamp);  // booked before a call that did not take it
  void DropPending(bool lost, const char* why);
  size_t Pending() const;
  void CheckLedger();
  void CheckPassedOver(size_t delivered);
  void DecodeDelivered(bool finish);
  void FinishSegment();
  void ResizeBuffer();
  void GrowBuffer();
  void Owe(const FrameFormat& next);
  void AdoptFormat(const FrameFormat& newFormat);
  void CheckPictures(const std::vector<DecodedPicture>& pictures);

  FrameFormat RandomFormat();
  FrameFormat BadFormat();
  void Expect(bool ok, const char* what, HRESULT status);
  void Fault(StressFault kind, const std::string& what);
  void Note(const std::string& line);
  void Touch();

  const int index;
  const StressMix mix;
  StressRng rng;
  StressTally tally;
  std::string failure;

  // The object of this life and what the host knows of it.
  CKestrel* encoder = nullptr;
  bool deleted = false;  // given to DeleteKestrel (from a callback: not yet gone)
  bool running = false;
  bool stopped = false;        // Stop returned and no Start since
  bool formatValid = false;    // the last format given was accepted
  bool geometryReset = false;  // a reset put the picture size back to the default
  bool maybeBroken = false;    // an open may have failed: frames answer 1 or -8
  // The latency chosen for this life, and whether the lowest is in force (it
  // is until a reset puts the default back): a call's callbacks then run once
  // its frame is taken, and its frame may come out before the call returns,
  // so the host books a frame before it submits it.
  int32_t latency = H264LatencyDefault;
  bool lowest = false;
  FrameFormat format = {};    // of the frames the host submits
  FrameFormat reported = {};  // width, height and rate the read-only properties report
  uint32_t segment = 0;       // counts pipeline opens: bitstreams of one segment form one stream
  // Segments begun by a commit that the encoder may have taken in place (new
  // rates alone drain and reopen nothing): one whose first bitstream is no
  // IDR picture goes on with the stream before it.
  std::vector<uint32_t> mayContinue;
  bool keyFrameAsked = false;  // a key frame request waits for the next frame taken

  std::unique_ptr<FrameLedger> ledger;
  std::vector<FrameRecord> frames;  // beside ledger->submissions
  std::unordered_map<int64_t, size_t> byStamp;
  std::vector<Packet> packets;  // beside ledger->deliveries
  size_t fed = 0;               // packets given to the decoder
  std::unique_ptr<H264Decoder> decoder;
  uint32_t decoderSegment = 0;
  size_t segmentPackets = 0, segmentPictures = 0;
  size_t oldestPending = 0;  // no frame before it is still inside
  size_t lastShown = 0;      // acceptance order of the last picture shown
  bool anyShown = false;
  size_t undecodedBytes = 0;
  // The host's buffer holds the largest format submitted in this life
  // (bufferNeed), which is never less than what the contract makes it owe:
  // the format in force when its outermost call began, and every format
  // submitted from its callbacks since (owed).
  size_t bufferNeed = 0;
  size_t owed = 0;
  // Buffers replaced inside a call, kept until it returns: a delivery of an
  // outer callback may still hold one.
  std::vector<std::vector<uint8_t>> retired;
  // One per depth of calls: a frame must stay as it was while the library
  // reads it, whatever the callbacks of that call submit.
  StressPicture pictures[4];
  StressPicture& Picture() { return pictures[depth < 3 ? depth : 3]; }
  uint32_t nextId = 0;
  int64_t nextStamp = 0;

  // Calls in progress on this thread (the host's own and those from callbacks).
  int depth = 0;
  int quietDepth = 0;     // a callback of this call stopped or deleted: no callback may follow
  int reformedDepth = 0;  // a callback of this call rebuilt or reformatted the encoder
  bool reformed = false;  // what the last call that returned had
  int refusedDepth = 0;   // a callback of this call set a format out of range
  bool refused = false;   // what the last call that returned had
  bool inCall = false;    // a callback's own call is under way: no second one
  int draining = 0;       // calls under way that drain before a rebuild
  int flushing = 0;       // Flush calls under way
  Plan outputPlan, bufferPlan;
  uint32_t nullBuffers = 0;  // buffer requests still to answer with null
  uint32_t nullsGiven = 0;
  uint32_t callbackCalls = 0;  // calls carried out from callbacks

  std::atomic<int64_t> progressMs{0};
  mutable std::mutex logLock;
  std::deque<std::string> log;
  uint64_t opNumber = 0;
};

// Every call into the library goes through here: logged, its depth counted,
// and what its callbacks did to it read back once it returns.
template <typename F>
inline HRESULT StressObject::Call(const std::string& what, F call) {
  // A callback of the operation under way destroyed the object: the rest of
  // the operation has nothing to call.
  if (deleted) return S_OK;
  if (depth == 0) {
    ResizeBuffer();
    owed = std::max(BufferBytes(format), BufferBytes(reported));
  }
  Touch();
  Note(what);
  ++depth;
  const int mine = depth;
  const HRESULT status = call();
  if (quietDepth == mine) quietDepth = 0;
  reformed = reformedDepth == mine;
  if (reformed) reformedDepth = 0;
  refused = refusedDepth == mine;
  if (refused) refusedDepth = 0;
  Note("= " + StatusText(status));
  --depth;
  return status;
}

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_RELIABILITY_STRESS_OBJECT_H

// One object of the stress host: its lives, the operations of its program
// and the library calls they make, with the status each must answer.
#include "tests/reliability/stress_object.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace kestrel_test {

std::string DescribeFormat(const FrameFormat& f) {
  char text[64];
  snprintf(text, sizeof(text), "%dx%d %s %d.%02d fps", f.width, f.height,
           f.inputFormat == KestrelInputFormatYUY2 ? "YUY2" : "NV12", f.frameRate / 100, f.frameRate % 100);
  return text;
}

size_t BufferBytes(const FrameFormat& f) {
  const size_t width = (static_cast<size_t>(f.width) + 15) & ~size_t(15);
  const size_t height = (static_cast<size_t>(f.height) + 31) & ~size_t(31);
  return width * height * 4;
}

std::string StatusText(HRESULT status) {
  char text[24];
  if (status > -1000 && status < 1000)
    snprintf(text, sizeof(text), "%d", static_cast<int>(status));
  else
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

namespace {

const size_t kLifeFrames = 1 << 15;  // ledger room for one object's life
const size_t kLifeMargin = 1024;     // a life ends before its ledger can fill
const size_t kLogLines = 400;
const size_t kUndecodedLimit = 64 << 20;  // bitstream bytes kept before they are decoded
const int kMaxDrainCalls = 64;

const char* const kFaultNames[kStressFaults] = {"lost",          "duplicated",    "out of order",
                                                "bad decodes",   "wrong stamps",  "late callbacks",
                                                "status faults", "buffer faults", "hangs"};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool VideoApiStatus(HRESULT status) {
  return status < 0 && status > -100;
}

struct PropertyChoice {
  const char* name;
  const GUID* key;
  int32_t values[8];
  int count;
};

// Values a host would set, a few of them refused (a read-only key, a value
// out of range) to see that a refusal changes nothing.
const PropertyChoice kProperties[] = {
    {"bframes", &H264PropBFrames, {0, 0, 1, 2, 3, 99}, 6},
    {"gop", &H264PropGopSize, {0, 12, 30, 60, 250}, 5},
    {"refs", &H264PropRefFrames, {0, 2, 3, 4}, 4},
    {"rc", &H264PropRCMode, {2, 3}, 2},
    {"bitrate", &H264PropTargetKbps, {100, 400, 1500, 4000, 8000}, 5},
    {"maxrate", &H264PropMaxKbps, {200, 800, 3000, 9000}, 4},
    {"interlace", &H264PropPicCodingMode, {0, 0, 0, 1, 2}, 5},
    {"speed", &H264PropSearchMode, {1, 1, 1, 2, 0}, 5},
    {"profile", &H264PropProfile, {66, 77, 88, 89, 89}, 5},
    {"level", &H264PropLevel, {30, 31, 40, 41, 51, 52, 52}, 7},
    {"aspect-w", &H264PropAspectWidth, {4, 16, 1}, 3},
    {"aspect-h", &H264PropAspectHeight, {3, 9, 1}, 3},
    {"memory", &H264PropIOPattern, {2, 2, 2, 1}, 4},
    {"impl", &H264PropImplement, {0, 1, 1}, 3},
    {"width (read only)", &H264PropWidth, {640}, 1},
};

// How often each operation comes up, in StressOp order.
const uint32_t kOpWeights[kStressOps] = {
    30,  // frames
    5,   // format-frame
    5,   // format
    1,   // bad-format
    5,   // property
    4,   // commit
    1,   // reset
    4,   // start
    3,   // stop
    6,   // flush
    6,   // drain
    2,   // delete
    1,   // host-delete
    3,   // null-buffer
    1,   // high-rate
    8,   // output-call
    6,   // buffer-call
    2,   // query
    1,   // callbacks
    3,   // key-frame
};

}  // namespace

const char* StressFaultName(StressFault fault) {
  return kFaultNames[static_cast<int>(fault)];
}

void StressTally::Add(const StressTally& other) {
  operations += other.operations;
  lives += other.lives;
  accepted += other.accepted;
  delivered += other.delivered;
  dropped += other.dropped;
  pictures += other.pictures;
  for (int i = 0; i < kStressFaults; ++i) faults[i] += other.faults[i];
}

StressObject::StressObject(uint64_t seed, int index, const StressMix& mix)
    : index(index), mix(mix), rng(StressSeed(seed, static_cast<uint64_t>(index))) {
  Touch();
}

StressObject::~StressObject() = default;

// ---------------------------------------------------------------- the log

void StressObject::Touch() {
  progressMs.store(NowMs(), std::memory_order_relaxed);
}

void StressObject::Note(const std::string& line) {
  char prefix[32];
  snprintf(prefix, sizeof(prefix), "o%d #%llu ", index, static_cast<unsigned long long>(opNumber));
  std::lock_guard<std::mutex> hold(logLock);
  log.push_back(prefix + std::string(static_cast<size_t>(depth) * 2, ' ') + line);
  if (log.size() > kLogLines) log.pop_front();
}

std::string StressObject::LastLines(size_t lines) const {
  std::lock_guard<std::mutex> hold(logLock);
  std::string out;
  for (size_t i = log.size() > lines ? log.size() - lines : 0; i < log.size(); ++i) out += log[i] + "\n";
  return out;
}

void StressObject::Fault(StressFault kind, const std::string& what) {
  if (!failure.empty()) return;
  failure = std::string(StressFaultName(kind)) + ": " + what;
  ++tally.faults[static_cast<int>(kind)];
  Note("FAULT " + failure);
}

void StressObject::Expect(bool ok, const char* what, HRESULT status) {
  if (!ok && !deleted)
    Fault(StressFault::kStatus, std::string(what) + " (answered " + StatusText(status) + ")");
}

// ---------------------------------------------------------------- the run

void StressObject::Run(std::chrono::steady_clock::time_point deadline, uint64_t minOps, uint64_t maxOps) {
  BeginLife();
  // The operations, not the time, say what a run covered: a loaded machine
  // makes the time run out sooner.
  while (failure.empty() && (maxOps == 0 || tally.operations < maxOps) &&
         (tally.operations < minOps || std::chrono::steady_clock::now() < deadline))
    Step();
  // Wind down as a host closing would: what is inside comes out, then the
  // encoder stops and goes. After a fault only the destruction is left.
  ++opNumber;
  if (encoder && !deleted) {
    if (failure.empty() && running) Drain();
    if (failure.empty() && !deleted) StopEncoder(false);
    if (!deleted) Destroy(false);
  }
  EndLife("the end of the run");
}

void StressObject::Step() {
  ++opNumber;
  ++tally.operations;
  Touch();
  if (!encoder) {
    BeginLife();
    return;
  }
  if (undecodedBytes > kUndecodedLimit) DecodeDelivered(false);
  StressOp op = PickOp();
  if (frames.size() > kLifeFrames - kLifeMargin) op = StressOp::kDelete;
  switch (op) {
    case StressOp::kFrames:
      Frames(rng.Between(1, rng.Percent(10) ? 40 : 12));
      break;
    case StressOp::kFormatFrame: {
      const FrameFormat next = RandomFormat();
      Submit(&next, 0, false);
      Frames(static_cast<int>(rng.Below(8)));
      break;
    }
    case StressOp::kFormat:
      ChangeFormat(RandomFormat(), false);
      break;
    case StressOp::kBadFormat: {
      const FrameFormat bad = BadFormat();
      const HRESULT r = Call("SetInputFormat " + DescribeFormat(bad) + " (refused)",
                             [&] { return encoder->SetInputFormat(&bad); });
      Expect(r == E_FAIL, "SetInputFormat with a format out of range answers E_FAIL", r);
      formatValid = false;
      if (rng.Percent(60)) ChangeFormat(RandomFormat(), false);
      break;
    }
    case StressOp::kProperty:
      SetRandomProperties(rng.Between(1, 3));
      if (rng.Percent(50)) Rebuild(false, false);
      break;
    case StressOp::kCommit:
      Rebuild(false, false);
      break;
    case StressOp::kReset:
      Rebuild(true, false);
      if (rng.Percent(70)) ChangeFormat(RandomFormat(), false);
      break;
    case StressOp::kStart:
      StartEncoder();
      break;
    case StressOp::kStop:
      StopEncoder(false);
      DecodeDelivered(false);
      break;
    case StressOp::kFlush:
      FlushOnce(false);
      break;
    case StressOp::kDrain:
      Drain();
      break;
    case StressOp::kDelete:
      Destroy(false);
      break;
    case StressOp::kHostDelete:
      Destroy(true);
      break;
    case StressOp::kNullBuffer:
      nullBuffers += static_cast<uint32_t>(rng.Between(1, 3));
      Note("the next " + std::to_string(nullBuffers) + " buffer requests get null");
      break;
    case StressOp::kHighRate: {
      // Far more bits than small pictures need: padded CBR frames larger than
      // the four bytes per pixel a task holds.
      const int32_t cbr = H264RCModeCBR, kbps = rng.Between(20000, 65535);
      Call("SetProperty rc=3", [&] { return encoder->SetProperty(&H264PropRCMode, &cbr); });
      Call("SetProperty bitrate=" + std::to_string(kbps),
           [&] { return encoder->SetProperty(&H264PropTargetKbps, &kbps); });
      Call("SetProperty maxrate=" + std::to_string(kbps),
           [&] { return encoder->SetProperty(&H264PropMaxKbps, &kbps); });
      if (rng.Percent(50)) {
        FrameFormat small = {static_cast<int32_t>(rng.Below(2)), 176, 144, 4, 3, 2997};
        if (rng.Percent(50)) small = {static_cast<int32_t>(rng.Below(2)), 74, 124, 4, 3, 100};
        ChangeFormat(small, false);
      }
      Rebuild(false, false);
      Frames(rng.Between(4, 30));
      break;
    }
    case StressOp::kOutputCall:
      outputPlan = Plan{true, PickCall(mix.output, false), rng.Below(4)};
      Note(std::string("armed: ") + StressCallName(outputPlan.call) + " from output callback " +
           std::to_string(outputPlan.countdown + 1));
      break;
    case StressOp::kBufferCall:
      bufferPlan = Plan{true, PickCall(mix.buffer, true), rng.Below(4)};
      Note(std::string("armed: ") + StressCallName(bufferPlan.call) + " from buffer request " +
           std::to_string(bufferPlan.countdown + 1));
      break;
    case StressOp::kQuery:
      Query();
      break;
    case StressOp::kCallbacks: {
      HRESULT r = Call("SetBufferCallback", [&] { return encoder->SetBufferCallback(this, &OnBuffer); });
      Expect(r == S_OK, "SetBufferCallback answers S_OK", r);
      r = Call("SetOutputCallback", [&] { return encoder->SetOutputCallback(this, &OnOutput); });
      Expect(r == S_OK, "SetOutputCallback answers S_OK", r);
      break;
    }
    case StressOp::kKeyFrame:
      AskForKeyFrame();
      if (rng.Percent(50)) Frames(rng.Between(1, 8));
      break;
    case StressOp::kCount:
      break;
  }
  // DeleteKestrel from a callback: the object went when the call returned.
  if (deleted) EndLife("DeleteKestrel");
}

StressOp StressObject::PickOp() {
  uint32_t total = 0;
  for (int i = 0; i < kStressOps; ++i) total += mix.op[i] ? kOpWeights[i] : 0;
  if (total == 0) return StressOp::kFrames;
  uint32_t pick = rng.Below(total);
  for (int i = 0; i < kStressOps; ++i) {
    if (!mix.op[i]) continue;
    if (pick < kOpWeights[i]) return static_cast<StressOp>(i);
    pick -= kOpWeights[i];
  }
  return StressOp::kFrames;
}

StressCall StressObject::PickCall(const bool* enabled, bool fromBuffer) {
  StressCall choices[kStressCalls];
  int count = 0;
  for (int i = 0; i < kStressCalls; ++i) {
    const StressCall call = static_cast<StressCall>(i);
    // A refused format from the buffer request would be refused twice over;
    // the valid one already shows that nothing changes there.
    if (enabled[i] && !(fromBuffer && call == StressCall::kBadFormat)) choices[count++] = call;
  }
  // Frames from callbacks matter most: give them a double share.
  if (count == 0) return StressCall::kQuery;
  const uint32_t pick = rng.Below(static_cast<uint32_t>(count) + 1);
  return pick == static_cast<uint32_t>(count) && enabled[0] ? StressCall::kEncode : choices[pick % count];
}

// ---------------------------------------------------------------- lives

void StressObject::BeginLife() {
  Touch();
  Note("CreateKestrel");
  encoder = CreateKestrel(0, 0);
  if (!encoder) {
    Fault(StressFault::kStatus, "CreateKestrel(0, 0) answered null");
    return;
  }
  deleted = running = stopped = geometryReset = maybeBroken = false;
  formatValid = false;
  ledger.reset(new FrameLedger(kLifeFrames, 0));
  frames.reserve(kLifeFrames);
  bufferNeed = owed = 0;
  // Mostly the fast settings, so that large pictures stay quick.
  const int32_t speed = rng.Percent(70) ? H264SearchModeSpeed : H264SearchModeBalanced;
  Call("SetProperty speed=" + std::to_string(speed),
       [&] { return encoder->SetProperty(&H264PropSearchMode, &speed); });
  // The latency holds for the whole life, so that the host knows how its
  // calls deliver; a reset puts the default back.
  const int32_t kLatencies[] = {H264LatencyDefault, H264LatencyDefault, H264LatencyLowest,
                                H264LatencyThroughput};
  latency = kLatencies[rng.Below(4)];
  const HRESULT set = Call("SetProperty latency=" + std::to_string(latency),
                           [&] { return encoder->SetProperty(&H264PropLatency, &latency); });
  Expect(set == S_OK, "SetProperty latency answers S_OK", set);
  lowest = latency == H264LatencyLowest;
  SetRandomProperties(static_cast<int>(rng.Below(3)));
  ChangeFormat(RandomFormat(), false);
  HRESULT r = Call("SetBufferCallback", [&] { return encoder->SetBufferCallback(this, &OnBuffer); });
  Expect(r == S_OK, "SetBufferCallback answers S_OK", r);
  r = Call("SetOutputCallback", [&] { return encoder->SetOutputCallback(this, &OnOutput); });
  Expect(r == S_OK, "SetOutputCallback answers S_OK", r);
  if (rng.Percent(85)) StartEncoder();
}

void StressObject::EndLife(const char* how) {
  if (!ledger) return;
  DropPending(false, how);
  if (failure.empty()) DecodeDelivered(true);
  ++tally.lives;
  encoder = nullptr;
  deleted = running = stopped = false;
  ledger.reset();
  frames.clear();
  byStamp.clear();
  packets.clear();
  fed = 0;
  undecodedBytes = 0;
  decoder.reset();
  anyShown = false;
  oldestPending = 0;
  outputPlan = Plan();
  bufferPlan = Plan();
  nullBuffers = 0;
  quietDepth = reformedDepth = refusedDepth = 0;
  mayContinue.clear();
  keyFrameAsked = false;
}

void StressObject::Destroy(bool hostDelete) {
  const bool fromCallback = depth > 0;
  Call(hostDelete ? "delete (the host's own)" : "DeleteKestrel", [&] {
    if (hostDelete)
      delete encoder;
    else
      DeleteKestrel(encoder);
    return S_OK;
  });
  deleted = true;
  running = false;
  DropPending(false, hostDelete ? "delete" : "DeleteKestrel");
  if (!fromCallback) EndLife(hostDelete ? "delete" : "DeleteKestrel");
}

// ---------------------------------------------------------------- calls

HRESULT StressObject::Submit(const FrameFormat* newFormat, int kind, bool fromCallback) {
  const FrameFormat f = newFormat ? *newFormat : format;
  StressPicture& picture = Picture();
  picture.Prepare(f);
  const uint32_t id = nextId++;
  const uint8_t* data = kind == 2 ? nullptr : picture.Draw(id);
  int32_t bytes = f.width * f.height * 2;
  if (kind == 1) bytes += rng.Percent(50) ? 2 : -2;
  const int64_t stamp = (static_cast<int64_t>(index) << 40) + nextStamp++;
  const int32_t value = static_cast<int32_t>(stamp * 7 + 1);
  std::string what = "EncodeFrame id " + std::to_string(id & kPictureIdMask);
  if (newFormat) what += " new format " + DescribeFormat(f);
  if (kind == 1) what += " wrong size " + std::to_string(bytes);
  if (kind == 2) what += " null frame";
  // What the answer must be follows from the state the call began in.
  const bool wasRunning = running, wasValid = formatValid, wasReset = geometryReset, wasBroken = maybeBroken;
  const bool wasLowest = lowest;
  const uint32_t nullsBefore = nullsGiven;
  // At the lowest latency a frame may come out before its call returns, and
  // the call runs the callbacks only once it has taken the frame: the host
  // books the frame first. A new format goes in force with it when nothing
  // is inside to drain: the callbacks then already see it (with frames
  // inside, the call delivers them and takes nothing).
  const bool bookFirst = lowest && running && kind == 0 && (!newFormat || Pending() == 0);
  const bool adoptFirst = bookFirst && newFormat && wasRunning;
  const FrameFormat formatBefore = format, reportedBefore = reported;
  const uint32_t segmentBefore = segment;
  if (adoptFirst) {
    AdoptFormat(f);
    ++segment;
  }
  if (bookFirst) Accept(stamp, value, FrameRecord{id, f, newFormat != nullptr, segment});
  draining += newFormat != nullptr;
  const HRESULT r = Call(what, [&] {
    if (newFormat) Owe(f);
    return encoder->EncodeFrame(data, newFormat, bytes, stamp, value);
  });
  draining -= newFormat != nullptr;
  if (bookFirst && r != S_OK) Withdraw(stamp);
  if (deleted) return r;
  const bool reformedHere = reformed, refusedHere = refused;
  const bool drainFailed = nullsGiven != nullsBefore || reformedHere;
  const bool broken = wasBroken && (r == KESTREL_ERR_NOT_INITIALIZED || r == KESTREL_NOT_DONE);

  if (!newFormat) {
    if (!wasRunning)
      Expect(r == KESTREL_ERR_NOT_INITIALIZED, "EncodeFrame on a stopped encoder answers -8", r);
    else if (kind == 1)
      Expect(r == E_INVALIDARG || broken, "EncodeFrame with the wrong frame size answers E_INVALIDARG", r);
    else if (kind == 2)
      Expect(r == S_OK || broken, "EncodeFrame with a null frame answers S_OK", r);
    else if ((reformedHere || refusedHere) && !wasLowest)
      Expect(r == KESTREL_NOT_DONE,
             "EncodeFrame whose callback stopped, rebuilt, reformatted or refused a format answers 1", r);
    else if (reformedHere || refusedHere)
      Expect(r == S_OK || r == KESTREL_NOT_DONE,
             "at the lowest latency EncodeFrame whose callback stopped, rebuilt, reformatted or refused a "
             "format answers 0 (they ran once it took its frame) or 1 (before, and it took nothing)",
             r);
    else if (wasReset)
      Expect(r == E_FAIL || r == E_INVALIDARG || broken,
             "after a reset to the default size, frames of another size are refused", r);
    else if (!wasValid)
      Expect(r == E_FAIL || broken, "EncodeFrame without a valid input format answers E_FAIL", r);
    else
      Expect(r == S_OK || r == KESTREL_NOT_DONE || r == KESTREL_ERR_MEMORY_ALLOC || broken,
             "EncodeFrame of a frame of the format in force", r);
    if (r == S_OK && data && !bookFirst) Accept(stamp, value, FrameRecord{id, f, false, segment});
    return r;
  }

  // With a new format.
  if (!wasRunning) {
    Expect(r == KESTREL_ERR_NOT_INITIALIZED, "EncodeFrame on a stopped encoder answers -8", r);
    return r;
  }
  if (r == S_OK || r == KESTREL_ERR_ABORTED) {
    if (!adoptFirst) {
      AdoptFormat(f);
      ++segment;
    }
    if (fromCallback) reformedDepth = depth;
    if (r == S_OK && !bookFirst)
      Accept(stamp, value, FrameRecord{id, f, true, segment});
    else if (r != S_OK)
      DropPending(true, "EncodeFrame with a new format answered -12 (its drain failed)");
    return r;
  }
  if (adoptFirst && !VideoApiStatus(r)) {
    // Not in force after all; nothing ran in between that could change it.
    format = formatBefore;
    reported = reportedBefore;
    formatValid = wasValid;
    geometryReset = wasReset;
    maybeBroken = wasBroken;
    segment = segmentBefore;
  }
  if (r == KESTREL_NOT_DONE || (r == E_FAIL && drainFailed) || (broken && r == KESTREL_ERR_NOT_INITIALIZED)) {
    // Not taken, so not changed: a drain that failed changes nothing either,
    // and a pipeline that never opened has nothing to drain or reopen.
    ExpectFormatUnchanged(r == E_FAIL ? "EncodeFrame with a new format whose drain failed answered E_FAIL"
                                      : "EncodeFrame with a new format answered 1 (not done)");
    return r;
  }
  if (VideoApiStatus(r)) {
    // In force, but its frame not taken: the pipeline for it did not open
    // (or, -4, no surface came free). Only a format without a rate has no
    // pipeline.
    if (!adoptFirst) {
      AdoptFormat(f);
      ++segment;
    }
    if (fromCallback) reformedDepth = depth;
    maybeBroken = r != KESTREL_ERR_MEMORY_ALLOC;
    Expect(f.frameRate == 0 || r == KESTREL_ERR_MEMORY_ALLOC,
           "EncodeFrame with a valid new format opens a pipeline for it", r);
    return r;
  }
  Expect(false, "EncodeFrame with a valid new format", r);
  return r;
}

void StressObject::Frames(int count) {
  for (int i = 0; i < count && !deleted && failure.empty(); ++i) {
    const uint32_t roll = rng.Below(100);
    Submit(nullptr, roll < 4 ? 1 : roll < 7 ? 2 : 0, false);
  }
}

HRESULT StressObject::ChangeFormat(const FrameFormat& next, bool fromCallback) {
  const uint32_t nullsBefore = nullsGiven;
  const bool wasRunning = running;
  ++draining;
  const HRESULT r = Call("SetInputFormat " + DescribeFormat(next), [&] {
    Owe(next);
    return encoder->SetInputFormat(&next);
  });
  --draining;
  if (deleted) return r;
  if (r == E_FAIL && wasRunning && (nullsGiven != nullsBefore || reformed)) {
    // The drain before the rebuild could not deliver everything: refused,
    // the old format and what is inside stay.
    ExpectFormatUnchanged("SetInputFormat whose drain failed answered E_FAIL");
    return r;
  }
  // A running encoder whose reopen failed answers the open's status, with
  // the format in force; only a format without a rate has no pipeline.
  const bool notOpened = wasRunning && VideoApiStatus(r) && r != KESTREL_ERR_ABORTED;
  Expect(r == S_OK || r == KESTREL_ERR_ABORTED || (notOpened && next.frameRate == 0),
         "SetInputFormat with a valid format", r);
  if (r != S_OK && r != KESTREL_ERR_ABORTED && !notOpened) return r;
  AdoptFormat(next);
  if (running) {
    ++segment;
    if (fromCallback) reformedDepth = depth;
  }
  if (notOpened) maybeBroken = true;
  if (r == KESTREL_ERR_ABORTED) DropPending(true, "SetInputFormat answered -12 (its drain failed)");
  return r;
}

HRESULT StressObject::Rebuild(bool reset, bool fromCallback) {
  const uint32_t nullsBefore = nullsGiven;
  const bool wasRunning = running;
  ++draining;
  const HRESULT r = reset ? Call("ResetProperties",
                                 [&] {
                                   // It brings the default picture size back.
                                   Owe(FrameFormat{KestrelInputFormatYUY2, 320, 240, 4, 3, 2997});
                                   return encoder->ResetProperties();
                                 })
                          : Call("CommitProperties", [&] { return encoder->CommitProperties(); });
  --draining;
  if (deleted) return r;
  if (r == E_UNEXPECTED && wasRunning && (nullsGiven != nullsBefore || reformed)) {
    // As a format change whose drain failed: the old settings stay.
    ExpectFormatUnchanged(reset ? "ResetProperties whose drain failed answered E_UNEXPECTED"
                                : "CommitProperties whose drain failed answered E_UNEXPECTED");
    return r;
  }
  // A running encoder whose reopen failed answers the open's status, with
  // the settings in force; only a format without a rate has no pipeline
  // (a reset brings the default rate back).
  const bool notOpened = wasRunning && VideoApiStatus(r) && r != KESTREL_ERR_ABORTED;
  Expect(r == S_OK || r == KESTREL_ERR_ABORTED || (notOpened && !reset && reported.frameRate == 0),
         reset ? "ResetProperties answers S_OK" : "CommitProperties answers S_OK", r);
  if (r != S_OK && r != KESTREL_ERR_ABORTED && !notOpened) return r;
  maybeBroken = notOpened || (maybeBroken && !running);
  if (reset) {
    // Every property goes back to its default, the picture size and rate
    // with them; frames of another size are refused until a format comes.
    // The key frame request is withdrawn with them.
    reported.width = 320;
    reported.height = 240;
    reported.frameRate = 2997;
    geometryReset = format.width != 320 || format.height != 240;
    lowest = false;
    keyFrameAsked = false;
  }
  if (running) {
    ++segment;
    // A commit of new rates alone goes to the running encoder in place: the
    // stream may go on, and so may the call whose callback made it.
    const bool mayBeInPlace = !reset && r == S_OK && wasRunning;
    if (mayBeInPlace) mayContinue.push_back(segment);
    if (fromCallback && !mayBeInPlace) reformedDepth = depth;
  }
  if (r == KESTREL_ERR_ABORTED)
    DropPending(true, reset ? "ResetProperties answered -12 (its drain failed)"
                            : "CommitProperties answered -12 (its drain failed)");
  return r;
}

HRESULT StressObject::FlushOnce(bool fromCallback) {
  const size_t acceptedBefore = ledger->submissions.size();
  const uint32_t nullsBefore = nullsGiven, callsBefore = callbackCalls;
  ++flushing;
  const HRESULT r = Call("Flush", [&] { return encoder->Flush(); });
  --flushing;
  if (deleted || fromCallback) return r;
  Expect(r == S_OK || r == KESTREL_NOT_DONE || VideoApiStatus(r), "Flush answers 0, 1 or a video API status",
         r);
  if (r == S_OK && reformed)
    Fault(StressFault::kStatus,
          "Flush answered 0 after its callback stopped, rebuilt or reformatted the encoder");
  // Done, with nothing in its way: what was accepted before has come out.
  if (r == S_OK && running && nullsGiven == nullsBefore && callbackCalls == callsBefore) {
    size_t inside = 0;
    for (size_t i = 0; i < acceptedBefore; ++i) {
      const FrameLedger::Submission& s = ledger->submissions[i];
      inside += s.Inside();
    }
    if (inside)
      Fault(StressFault::kLost,
            "Flush answered 0 with " + std::to_string(inside) + " frames accepted before it still inside");
  }
  return r;
}

// Flush until a call delivers nothing more, as a host closing a stream does;
// then every frame accepted has come out.
void StressObject::Drain() {
  HRESULT r = S_OK;
  for (int call = 0; call < kMaxDrainCalls && !deleted && failure.empty(); ++call) {
    const uint64_t delivered = tally.delivered;
    const uint32_t nulls = nullsGiven;
    r = FlushOnce(false);
    if (tally.delivered == delivered && nullsGiven == nulls) break;
  }
  if (deleted || !failure.empty()) return;
  const size_t inside = Pending();
  if (inside && running)
    Fault(StressFault::kLost, std::to_string(inside) +
                                  " accepted frames never came out: Flush delivers nothing more (answers " +
                                  StatusText(r) + ")");
  DecodeDelivered(false);
}

void StressObject::StopEncoder(bool fromCallback) {
  const HRESULT r = Call("Stop", [&] { return encoder->Stop(); });
  if (deleted) return;
  Expect(r == S_OK, "Stop answers S_OK", r);
  running = false;
  stopped = true;
  DropPending(false, "Stop");
  if (fromCallback) quietDepth = reformedDepth = depth;
}

HRESULT StressObject::StartEncoder() {
  const bool wasRunning = running;
  const HRESULT r = Call("Start", [&] { return encoder->Start(); });
  if (deleted) return r;
  if (wasRunning) {
    Expect(r == S_OK, "Start on a running encoder answers S_OK", r);
    return r;
  }
  // A failed Start leaves the encoder marked running all the same.
  running = true;
  stopped = false;
  ++segment;
  maybeBroken = r != S_OK || reported.frameRate == 0;
  if (r != S_OK) Expect(VideoApiStatus(r), "a failed Start answers a video API status", r);
  // Only a format without a rate has no pipeline.
  if (r != S_OK && VideoApiStatus(r))
    Expect(reported.frameRate == 0, "Start opens a pipeline for a format with a rate", r);
  return r;
}

void StressObject::SetRandomProperties(int count) {
  for (int i = 0; i < count && !deleted; ++i) {
    const PropertyChoice& p = kProperties[rng.Below(sizeof(kProperties) / sizeof(kProperties[0]))];
    const int32_t value = p.values[rng.Below(static_cast<uint32_t>(p.count))];
    const HRESULT r = Call(std::string("SetProperty ") + p.name + "=" + std::to_string(value),
                           [&] { return encoder->SetProperty(p.key, &value); });
    Expect(r == S_OK || r == E_INVALIDARG || r == E_ACCESSDENIED,
           "SetProperty answers S_OK, E_INVALIDARG or E_ACCESSDENIED", r);
  }
}

void StressObject::Query() {
  int32_t first = 0, second = 0;
  HRESULT r = Call("GetInfo", [&] { return encoder->GetInfo(&first, &second); });
  Expect(r == S_OK && first == 360000 && second == 1, "GetInfo answers S_OK with 360000 and 1", r);
  ExpectFormatUnchanged("the read-only properties");
  if (deleted) return;
  int32_t waiting = -1;
  r = Call("GetProperty key frame request",
           [&] { return encoder->GetProperty(&H264PropKeyFrameRequest, &waiting); });
  Expect(
      r == S_OK && waiting == (keyFrameAsked ? 1 : 0),
      keyFrameAsked ? "a key frame request no frame took reads 1" : "no key frame request waits: it reads 0",
      r);
}

void StressObject::AskForKeyFrame() {
  const int32_t ask = 1;
  const HRESULT r = Call("SetProperty key frame request",
                         [&] { return encoder->SetProperty(&H264PropKeyFrameRequest, &ask); });
  if (deleted) return;
  Expect(r == S_OK, "SetProperty of the key frame request answers S_OK", r);
  if (r == S_OK) keyFrameAsked = true;
  Query();
}

void StressObject::ExpectFormatUnchanged(const char* after) {
  // A rebuild changes nothing before its drain is over: while it drains, the
  // properties read what was in force.
  if (deleted) return;
  int32_t width = 0, height = 0;
  Call("GetProperty width", [&] { return encoder->GetProperty(&H264PropWidth, &width); });
  Call("GetProperty height", [&] { return encoder->GetProperty(&H264PropHeight, &height); });
  if (width != reported.width || height != reported.height)
    Fault(StressFault::kStatus, std::string(after) + ": the picture size in force is " +
                                    std::to_string(width) + "x" + std::to_string(height) +
                                    ", where the statuses left " + std::to_string(reported.width) + "x" +
                                    std::to_string(reported.height));
}

// ---------------------------------------------------------------- formats

void StressObject::AdoptFormat(const FrameFormat& next) {
  format = next;
  reported = next;
  formatValid = true;
  geometryReset = false;
  maybeBroken = next.frameRate == 0;
  bufferNeed = std::max(bufferNeed, BufferBytes(next));
}

void StressObject::Owe(const FrameFormat& next) {
  bufferNeed = std::max(bufferNeed, BufferBytes(next));
  // The host's own call delivers only what the pipeline in force coded
  // before it changes; a change from a callback leaves the outer call to
  // deliver from the new pipeline (docs/CONTRACT.md).
  if (depth > 1) owed = std::max(owed, BufferBytes(next));
}

void StressObject::ResizeBuffer() {
  // Between calls no delivery holds a buffer.
  retired.clear();
  if (ledger && ledger->buffer.size() < bufferNeed) std::vector<uint8_t>(bufferNeed).swap(ledger->buffer);
}

void StressObject::GrowBuffer() {
  // Exactly the largest format submitted, so that AddressSanitizer sees a
  // bitstream written past it. A buffer handed out before stays until the
  // host's outermost call returns.
  if (!ledger || ledger->buffer.size() >= bufferNeed) return;
  retired.emplace_back(bufferNeed);
  retired.back().swap(ledger->buffer);
}

FrameFormat StressObject::RandomFormat() {
  static const int32_t kCommon[][2] = {{176, 144}, {320, 240}, {352, 288}, {640, 360},
                                       {640, 480}, {720, 480}, {720, 576}, {74, 124}};
  static const int32_t kRates[] = {100, 1000, 1500, 2397, 2500, 2997, 3000, 5000, 5994, 6000};
  static const int32_t kAspects[][2] = {{4, 3}, {16, 9}, {1, 1}, {5, 4}};
  FrameFormat f = {};
  const uint32_t size = rng.Below(100);
  if (size < 55) {
    f.width = rng.Between(32, 176) * 2;
    f.height = rng.Between(16, 72) * 4;
  } else if (size < 85) {
    const int32_t* common = kCommon[rng.Below(sizeof(kCommon) / sizeof(kCommon[0]))];
    f.width = common[0];
    f.height = common[1];
  } else if (size < 97) {
    f.width = rng.Between(176, 640) * 2;
    f.height = rng.Between(72, 180) * 4;
  } else if (size < 99) {
    f.width = 1280;
    f.height = 720;
  } else {
    f.width = 1920;
    f.height = 1080;
  }
  f.inputFormat = rng.Percent(50) ? KestrelInputFormatYUY2 : KestrelInputFormatNV12;
  const int32_t* aspect = kAspects[rng.Below(sizeof(kAspects) / sizeof(kAspects[0]))];
  f.aspectWidth = aspect[0];
  f.aspectHeight = aspect[1];
  // Now and then no rate at all: frames then carry no format record.
  f.frameRate = rng.Percent(2) ? 0 : kRates[rng.Below(sizeof(kRates) / sizeof(kRates[0]))];
  return f;
}

FrameFormat StressObject::BadFormat() {
  FrameFormat f = RandomFormat();
  switch (rng.Below(4)) {
    case 0:
      f.width = 7;
      break;
    case 1:
      f.height = 3010;
      break;
    case 2:
      f.inputFormat = 2;
      break;
    default:
      f.frameRate = 17300;
      break;
  }
  return f;
}

}  // namespace kestrel_test

// Fuzz target: a host that calls the encoder interface in any order with any
// arguments. The input is read as a short program of host calls on one or two
// encoder objects running over the real dispatcher, runtime and libx264.
//
// Beyond "no crash, no sanitizer report", after the final drain every frame
// EncodeFrame accepted must have come back exactly once with its own time
// stamp and user value (and in submission order without B frames), unless a
// call reported a failure or the host itself broke a rule (a refused buffer,
// a callback taken away, Stop with frames inside).
#include <Kestrel.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <memory>
#include <vector>

#include "fuzz/keep_runtime.h"
#include "tests/reliability/frame_ledger.h"

namespace {

const size_t kMaxCalls = 48;
// EncodeFrame before Start: the video API's "not initialised".
const HRESULT kNotStarted = -8;
// The largest frame the program hands over; the frame ends where this buffer
// ends, so a read past the declared length runs into the sanitizer.
const size_t kFrameArea = 3008 * 48 * 2 + 64;

const GUID* const kKeys[] = {&H264PropProfile,           &H264PropLevel,       &H264PropGopSize,
                             &H264PropBFrames,           &H264PropRefFrames,   &H264PropRCMode,
                             &H264PropMaxKbps,           &H264PropTargetKbps,  &H264PropPicCodingMode,
                             &H264PropSearchMode,        &H264PropWidth,       &H264PropHeight,
                             &H264PropFrameRate,         &H264PropAspectWidth, &H264PropAspectHeight,
                             &H264PropHardwareAvailable, &H264PropIOPattern,   &H264PropImplement};
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
const GUID kForeignKey = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

const int32_t kEdgeSides[] = {
    0,  -1, 7,  8, 3008, 3009, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
    16, 32, 48, 64};

struct Encoder {
  CKestrel* object = nullptr;
  std::unique_ptr<FrameLedger> ledger;
  bool running = false;
  bool failed = false;  // a call reported a failure, or the host broke a rule
  // B frames as stored and as in force (the default asks for 2); a frame
  // accepted under B frames leaves the stream in decode order.
  bool bFramesStored = true;
  bool bFramesInForce = true;
  bool decodeOrder = false;
  FrameFormat format = {};  // last format the host had accepted
  bool formatKnown = false;
  bool settingsChanged = false;  // what the next input's start must undo
  bool formatChanged = false;
};

// Figures for the run log.
uint64_t hostCalls = 0;
uint64_t framesAccepted = 0;
void PrintFigures() {
  fprintf(stderr, "figures: host calls %llu, frames accepted %llu\n",
          static_cast<unsigned long long>(hostCalls), static_cast<unsigned long long>(framesAccepted));
}

// KESTREL_FUZZ_TRACE=1 prints every call, for reading a crash input.
bool Tracing() {
  static const bool on = getenv("KESTREL_FUZZ_TRACE") != nullptr;
  return on;
}
#define TRACE_CALL(...)             \
  do {                              \
    if (Tracing()) {                \
      fprintf(stderr, __VA_ARGS__); \
      fputc('\n', stderr);          \
    }                               \
  } while (0)

uint8_t* FrameArea() {
  static std::vector<uint8_t> area(kFrameArea, 0x80);
  return area.data();
}

int32_t Side(FuzzedDataProvider& in, int32_t low, int32_t high) {
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
    return kEdgeSides[in.ConsumeIntegralInRange<size_t>(0, sizeof(kEdgeSides) / sizeof(kEdgeSides[0]) - 1)];
  return in.ConsumeIntegralInRange<int32_t>(low, high);
}

FrameFormat MakeFormat(FuzzedDataProvider& in) {
  FrameFormat f;
  const int layout = in.ConsumeIntegralInRange<int>(0, 9);
  f.inputFormat = layout < 5 ? 0 : layout < 9 ? 1 : in.ConsumeIntegral<int32_t>();
  f.width = Side(in, 8, 64);
  f.height = Side(in, 8, 48);
  // A picture area above the tiny range only with one tiny side.
  if (static_cast<int64_t>(f.width) * f.height > 3008 * 48 && f.width <= 3008 && f.height <= 3008)
    f.height = 8;
  f.aspectWidth = in.ConsumeIntegralInRange<int32_t>(-1, 20);
  f.aspectHeight = in.ConsumeIntegralInRange<int32_t>(-1, 20);
  const int rate = in.ConsumeIntegralInRange<int>(0, 7);
  f.frameRate = rate == 0 ? 0 : rate == 1 ? in.ConsumeIntegral<int32_t>() : rate == 2 ? 17201 : 2500;
  return f;
}

bool Acceptable(const FrameFormat& f) {
  return f.width >= 8 && f.width <= 3008 && f.height >= 8 && f.height <= 3008 &&
         static_cast<int64_t>(f.width) * f.height <= 7200000 &&
         (f.inputFormat == KestrelInputFormatYUY2 || f.inputFormat == KestrelInputFormatNV12) &&
         f.frameRate <= 17200;
}

void Check(bool condition, const char* what, const Encoder& e) {
  if (condition) return;
  fprintf(stderr, "host-call invariant broken: %s (%s)\n", what, e.ledger->failure.c_str());
  abort();
}

// A failure the host was told about ends the promise of a lossless stream.
void Note(Encoder& e, HRESULT result) {
  if (result != S_OK) e.failed = true;
}

int32_t DeclaredSize(FuzzedDataProvider& in, const Encoder& e, const FrameFormat* newFormat) {
  const int64_t expected = e.formatKnown ? int64_t(e.format.width) * e.format.height * 2 : 0;
  const int64_t fresh = newFormat ? int64_t(newFormat->width) * newFormat->height * 2 : expected;
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return static_cast<int32_t>(expected + in.ConsumeIntegralInRange<int>(-2, 2));
    case 1:
      return in.ConsumeIntegral<int32_t>();
    case 2:
      return static_cast<int32_t>(fresh * 3 / 4);  // what NV12 reads
    case 3:
      return static_cast<int32_t>(fresh);
    default:
      return static_cast<int32_t>(expected);
  }
}

void EncodeOne(FuzzedDataProvider& in, Encoder& e, bool withFormat) {
  FrameFormat newFormat;
  const FrameFormat* formatArg = nullptr;
  if (withFormat) {
    e.formatChanged = true;
    newFormat = MakeFormat(in);
    formatArg = &newFormat;
  }
  const int32_t size = DeclaredSize(in, e, formatArg);
  const bool nullFrame = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const uint8_t* frame = nullptr;
  if (!nullFrame && size >= 0 && static_cast<size_t>(size) <= kFrameArea)
    frame = FrameArea() + kFrameArea - size;
  const int32_t userValue = in.ConsumeIntegral<int32_t>();
  const int64_t stamp = e.ledger->NextStamp(in.ConsumeIntegral<int32_t>());

  const HRESULT result = e.object->EncodeFrame(frame, formatArg, size, stamp, userValue);
  ++hostCalls;
  TRACE_CALL("%p EncodeFrame(%s, %s %dx%d/%d, %d) = %d", static_cast<void*>(e.object),
             frame ? "frame" : "null", formatArg ? "format" : "no format", formatArg ? newFormat.width : 0,
             formatArg ? newFormat.height : 0, formatArg ? newFormat.inputFormat : 0, size,
             static_cast<int>(result));
  Check(e.ledger->Reconcile(), "deliveries during EncodeFrame", e);
  if (formatArg && result != kNotStarted && result != E_INVALIDARG && frame && Acceptable(newFormat))
    e.bFramesInForce = e.bFramesStored;
  if (result == S_OK && frame) {
    if (e.bFramesInForce) e.decodeOrder = true;
    ++framesAccepted;
    e.ledger->Accepted(stamp, userValue, formatArg && newFormat.frameRate != 0);
  } else if (result == kNotStarted || result == E_INVALIDARG || result == E_FAIL || result == S_OK) {
    // Refused before anything was taken: not a failure of the stream.
  } else {
    e.failed = true;
  }
  // An accepted new format is the host's format from now on (even when the
  // frame itself was then refused).
  if (formatArg && result != kNotStarted && result != E_INVALIDARG && frame) {
    if (Acceptable(newFormat)) {
      e.format = newFormat;
      e.formatKnown = true;
    }
  }
}

void SetCallbacks(FuzzedDataProvider& in, Encoder& e, bool buffer) {
  const int kind = in.ConsumeIntegralInRange<int>(0, 5);
  FrameLedger* ledger = e.ledger.get();
  if (kind >= 3) {
    if (buffer) {
      ledger->SetRefuseEvery(0);
      e.object->SetBufferCallback(ledger, &FrameLedger::OnBuffer);
    } else {
      e.object->SetOutputCallback(ledger, &FrameLedger::OnOutput);
    }
    return;
  }
  // A host that takes its callbacks away or refuses buffers breaks the stream
  // by its own hand; the encoder only has to stay sound.
  e.failed = true;
  if (kind == 2 && buffer) {
    ledger->SetRefuseEvery(in.ConsumeIntegralInRange<uint32_t>(1, 4));
    e.object->SetBufferCallback(ledger, &FrameLedger::OnBuffer);
  } else if (buffer) {
    e.object->SetBufferCallback(kind == 0 ? nullptr : ledger, kind == 0 ? &FrameLedger::OnBuffer : nullptr);
  } else {
    e.object->SetOutputCallback(kind == 0 ? nullptr : ledger, kind == 0 ? &FrameLedger::OnOutput : nullptr);
  }
}

const GUID* PickKey(FuzzedDataProvider& in) {
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, kKeyCount + 1);
  if (pick < kKeyCount) return kKeys[pick];
  return pick == kKeyCount ? &kForeignKey : nullptr;
}

int32_t PropertyValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegral<int32_t>();
    case 1:
      return in.ConsumeIntegralInRange<int32_t>(-2, 100);
    default:
      return in.ConsumeIntegralInRange<int32_t>(0, 8);
  }
}

void Step(FuzzedDataProvider& in, Encoder& e) {
  ++hostCalls;
  const int op = in.ConsumeIntegralInRange<int>(0, 15);
  TRACE_CALL("%p op %d (running %d, failed %d)", static_cast<void*>(e.object), op, e.running, e.failed);
  switch (op) {
    case 0: {
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        Check(e.object->SetInputFormat(nullptr) == E_POINTER, "SetInputFormat(null)", e);
        break;
      }
      FrameFormat f = MakeFormat(in);
      e.formatChanged = true;
      const HRESULT result = e.object->SetInputFormat(&f);
      Check(e.ledger->Reconcile(), "deliveries during SetInputFormat", e);
      TRACE_CALL("  SetInputFormat(%d, %dx%d, rate %d) = %d", f.inputFormat, f.width, f.height, f.frameRate,
                 static_cast<int>(result));
      Check(result == (Acceptable(f) ? S_OK : E_FAIL), "SetInputFormat result", e);
      if (result == S_OK) {
        e.format = f;
        e.formatKnown = true;
        e.bFramesInForce = e.bFramesStored;
      }
      break;
    }
    case 1: {
      const GUID* key = PickKey(in);
      int32_t value = PropertyValue(in);
      const HRESULT result = e.object->SetProperty(key, in.ConsumeBool() ? &value : nullptr);
      TRACE_CALL("  SetProperty(%08x, %d) = %d", key ? key->Data1 : 0u, value, static_cast<int>(result));
      if (key == &H264PropBFrames && result == S_OK) e.bFramesStored = value != 0;
      if (result == S_OK) e.settingsChanged = true;
      break;
    }
    case 2: {
      const GUID* key = PickKey(in);
      int32_t value = 0;
      int32_t* out = in.ConsumeIntegralInRange<int>(0, 7) ? &value : nullptr;
      if (in.ConsumeBool())
        e.object->GetProperty(key, out);
      else
        e.object->GetPropertyDefault(key, out);
      break;
    }
    case 3: {
      const HRESULT result = e.object->CommitProperties();
      TRACE_CALL("  CommitProperties() = %d", static_cast<int>(result));
      Note(e, result);
    }
      e.bFramesInForce = e.bFramesStored;
      Check(e.ledger->Reconcile(), "deliveries during a commit", e);
      break;
    case 4:
      Check(e.object->ResetProperties() == S_OK, "ResetProperties result", e);
      e.settingsChanged = true;
      e.bFramesStored = e.bFramesInForce = true;
      Check(e.ledger->Reconcile(), "deliveries during a reset", e);
      break;
    case 5:
      SetCallbacks(in, e, true);
      break;
    case 6:
      SetCallbacks(in, e, false);
      break;
    case 7:
      if (!e.running) e.bFramesInForce = e.bFramesStored;
      {
        const HRESULT result = e.object->Start();
        TRACE_CALL("  Start() = %d", static_cast<int>(result));
        Note(e, result);
      }
      e.running = true;
      break;
    case 8:
      Check(e.object->Stop() == S_OK, "Stop result", e);
      e.ledger->DropPending();
      e.running = false;
      break;
    case 9:
    case 10:
    case 11: {
      const int burst = in.ConsumeIntegralInRange<int>(1, 6);
      for (int i = 0; i < burst; ++i) EncodeOne(in, e, false);
      break;
    }
    case 12:
      EncodeOne(in, e, true);
      break;
    case 13: {
      const HRESULT result = e.object->Flush();
      TRACE_CALL("  Flush() = %d, pending %zu", static_cast<int>(result), e.ledger->Pending());
      if (e.running) Note(e, result);
      Check(e.ledger->Reconcile(), "deliveries during Flush", e);
      break;
    }
    case 14: {
      int32_t a = 0, b = 0;
      const int which = in.ConsumeIntegralInRange<int>(0, 3);
      const HRESULT result = e.object->GetInfo(which & 1 ? &a : nullptr, which & 2 ? &b : nullptr);
      Check(which == 3 ? (result == S_OK && a == 360000 && b == 1) : result == E_POINTER, "GetInfo", e);
      break;
    }
    default:
      break;
  }
}

void Finish(Encoder& e) {
  if (e.running) {
    const HRESULT result = e.object->Flush();
    TRACE_CALL("%p final Flush() = %d", static_cast<void*>(e.object), static_cast<int>(result));
    Check(e.ledger->Reconcile(), "deliveries during the final drain", e);
    if (!e.failed) {
      // A rebuild that failed inside an accepted format or a commit is not
      // reported (those calls answer S_OK); Flush then answers 1, and that
      // is sound as long as nothing accepted is missing.
      Check(result == S_OK || e.ledger->Pending() == 0, "the final Flush failed with frames inside", e);
      Check(e.ledger->Pending() == 0, "an accepted frame never came back", e);
      if (!e.decodeOrder) Check(e.ledger->InSubmissionOrder(), "bitstreams out of submission order", e);
    }
  } else if (!e.failed) {
    Check(e.ledger->Pending() == 0, "an accepted frame left behind by a stopped encoder", e);
  }
}

// Building an object costs a trial initialisation of the encoder, more than
// a whole short program of calls, so two objects serve every input. Between
// inputs each goes back to one starting state: stopped, settings at their
// defaults, a 32 x 16 YUY2 format, the host's callbacks.
const FrameFormat kStartFormat = {KestrelInputFormatYUY2, 32, 16, 4, 3, 2500};

Encoder& Restore(int index) {
  static Encoder pool[2];
  Encoder& e = pool[index];
  if (!e.object) {
    e.object = CreateKestrel(0, 0);
    if (!e.object) abort();  // memory does not run out here
    e.settingsChanged = true;
  }
  e.object->Stop();
  if (e.settingsChanged) e.object->ResetProperties();
  if (e.settingsChanged || e.formatChanged) e.object->SetInputFormat(&kStartFormat);
  e.ledger.reset(new FrameLedger(1024, 4 << 20));
  e.ledger->base = int64_t(index) << 40;
  e.ledger->Attach(e.object);
  e.running = false;
  e.failed = false;
  e.bFramesStored = e.bFramesInForce = true;
  e.decodeOrder = false;
  e.format = kStartFormat;
  e.formatKnown = true;
  e.settingsChanged = false;
  e.formatChanged = false;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KeepRuntimeLoaded();
  atexit(PrintFigures);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int count = in.ConsumeBool() ? 2 : 1;
  Encoder* encoders[2] = {&Restore(0), count == 2 ? &Restore(1) : nullptr};
  for (size_t call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    Encoder& e = *encoders[count == 2 && in.ConsumeBool() ? 1 : 0];
    Step(in, e);
  }
  for (int i = 0; i < count; ++i) Finish(*encoders[i]);
  return 0;
}

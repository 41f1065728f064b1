// Fuzz target: a host that calls the encoder interface in any order with any
// arguments. The input is read as a short program of host calls on one or two
// encoder objects running over the real dispatcher, runtime and libx264.
//
// Beyond "no crash, no sanitizer report", after the final drain every frame
// EncodeFrame accepted must have come back exactly once with its own time
// stamp and user value (and in submission order without B frames), unless a
// call reported a failure or the host itself broke a rule (a refused buffer,
// a callback taken away, Stop with frames inside).
//
// The host may also arm a call of its own for the next time the encoder calls
// it back (the output callback or the buffer request): any call of the
// vocabulary, or DeleteKestrel, made from inside that callback on the same
// thread. Those answer what the contract says for a call from there.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <memory>
#include <vector>

#include "Kestrel.h"
#include "fuzz/keep_runtime.h"
#include "tests/support/frame_ledger.h"

namespace {

const size_t kMaxCalls = 48;
// EncodeFrame before Start: the video API's "not initialised".
const HRESULT kNotStarted = -8;
// A rebuild whose drain lost accepted frames (the video API's "aborted").
const HRESULT kRebuildLost = KESTREL_ERR_ABORTED;

// A video API status passed through: a rebuild whose new pipeline did not
// open (a format at rate 0, say). The settings are in force, the pipeline is
// not.
bool ReopenFailed(HRESULT result) {
  return result < 0 && result > -100 && result != kRebuildLost;
}
// Calls made from inside a callback, nested at most this deep.
const int kMaxNesting = 2;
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
  // A call armed for the next callback: 0 the output callback, 1 the buffer
  // request, -1 none.
  int armedCallback = -1;
  bool inBufferRequest = false;
  bool deleted = false;  // DeleteKestrel from inside a callback
};

// The program under way, for the calls made from inside callbacks.
FuzzedDataProvider* program = nullptr;
int nesting = 0;

// Figures for the run log.
uint64_t hostCalls = 0;
uint64_t framesAccepted = 0;
uint64_t callsFromCallbacks = 0;
void PrintFigures() {
  fprintf(stderr, "figures: host calls %llu (%llu from inside callbacks), frames accepted %llu\n",
          static_cast<unsigned long long>(hostCalls), static_cast<unsigned long long>(callsFromCallbacks),
          static_cast<unsigned long long>(framesAccepted));
}

// KESTREL_FUZZ_TRACE=1 prints every call, for reading a crash input.
bool Tracing() {
  static const bool on = getenv("KESTREL_FUZZ_TRACE") != nullptr;
  return on;
}
#define KESTREL_TRACE_CALL(...)     \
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
  KESTREL_TRACE_CALL("%p EncodeFrame(%s, %s %dx%d/%d, %d) = %d", static_cast<void*>(e.object),
                     frame ? "frame" : "null", formatArg ? "format" : "no format",
                     formatArg ? newFormat.width : 0, formatArg ? newFormat.height : 0,
                     formatArg ? newFormat.inputFormat : 0, size, static_cast<int>(result));
  Check(e.ledger->Reconcile(), "deliveries during EncodeFrame", e);
  // Inside the buffer request a frame with a format is refused (1) before
  // the format is looked at; 1 elsewhere means its drain could not deliver,
  // or the host stopped the encoder in it, and nothing changed.
  const bool formatApplied = formatArg && frame && result != kNotStarted && result != E_INVALIDARG &&
                             result != KESTREL_NOT_DONE && !e.inBufferRequest && Acceptable(newFormat);
  if (formatApplied) e.bFramesInForce = e.bFramesStored;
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
  if (formatApplied) {
    e.format = newFormat;
    e.formatKnown = true;
  }
}

void Step(FuzzedDataProvider& in, Encoder& e);

// A call from inside a callback: one step of the program, or DeleteKestrel.
void CallBack(Encoder& e) {
  if (!program || program->remaining_bytes() == 0) return;
  ++callsFromCallbacks;
  ++nesting;
  if (program->ConsumeIntegralInRange<int>(0, 15) == 0) {
    // Through the export, or as a C++ host does, through the virtual
    // destructor: either way it goes once the call that delivered returns.
    KESTREL_TRACE_CALL("%p   DeleteKestrel from a callback", static_cast<void*>(e.object));
    if (program->ConsumeBool())
      DeleteKestrel(e.object);
    else
      delete e.object;
    e.deleted = true;
  } else {
    Step(*program, e);
  }
  --nesting;
}

// The host's callbacks: the ledger's bookkeeping, and an armed call.
void OnBuffer(void* context, uint8_t** out) {
  Encoder& e = *static_cast<Encoder*>(context);
  Check(!e.deleted, "a buffer request after DeleteKestrel", e);
  if (e.armedCallback == 1) {
    e.armedCallback = -1;
    const bool outer = e.inBufferRequest;
    e.inBufferRequest = true;
    CallBack(e);
    e.inBufferRequest = outer;
  }
  FrameLedger::OnBuffer(e.ledger.get(), out);  // and then gives the buffer
}

void OnOutput(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
              int64_t timeStamp, int32_t userValue) {
  Encoder& e = *static_cast<Encoder*>(context);
  Check(!e.deleted, "an output after DeleteKestrel", e);
  FrameLedger::OnOutput(e.ledger.get(), data, format, length, timeStamp, userValue);
  // Inside a buffer request further out, what is refused there still is.
  if (e.armedCallback == 0) {
    e.armedCallback = -1;
    CallBack(e);
  }
}

void SetCallbacks(FuzzedDataProvider& in, Encoder& e, bool buffer) {
  const int kind = in.ConsumeIntegralInRange<int>(0, 5);
  FrameLedger* ledger = e.ledger.get();
  if (kind >= 3) {
    if (buffer) {
      ledger->SetRefuseEvery(0);
      e.object->SetBufferCallback(&e, &OnBuffer);
    } else {
      e.object->SetOutputCallback(&e, &OnOutput);
    }
    return;
  }
  // A host that takes its callbacks away or refuses buffers breaks the stream
  // by its own hand; the encoder only has to stay sound.
  e.failed = true;
  if (kind == 2 && buffer) {
    ledger->SetRefuseEvery(in.ConsumeIntegralInRange<uint32_t>(1, 4));
    e.object->SetBufferCallback(&e, &OnBuffer);
  } else if (buffer) {
    e.object->SetBufferCallback(kind == 0 ? nullptr : &e, kind == 0 ? &OnBuffer : nullptr);
  } else {
    e.object->SetOutputCallback(kind == 0 ? nullptr : &e, kind == 0 ? &OnOutput : nullptr);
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
  if (e.deleted) return;  // gone once the call that delivered returns
  ++hostCalls;
  const int op = in.ConsumeIntegralInRange<int>(0, 15);
  KESTREL_TRACE_CALL("%p op %d (running %d, failed %d)", static_cast<void*>(e.object), op, e.running,
                     e.failed);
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
      KESTREL_TRACE_CALL("  SetInputFormat(%d, %dx%d, rate %d) = %d", f.inputFormat, f.width, f.height,
                         f.frameRate, static_cast<int>(result));
      if (e.inBufferRequest) {
        Check(result == E_FAIL, "SetInputFormat from inside the buffer request", e);
        break;
      }
      // E_FAIL for an acceptable format: its drain could not deliver, and
      // nothing changed.
      Check(Acceptable(f)
                ? result == S_OK || result == kRebuildLost || result == E_FAIL || ReopenFailed(result)
                : result == E_FAIL,
            "SetInputFormat result", e);
      if (result == kRebuildLost || ReopenFailed(result)) e.failed = true;
      if (result == S_OK || result == kRebuildLost || ReopenFailed(result)) {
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
      KESTREL_TRACE_CALL("  SetProperty(%08x, %d) = %d", key ? key->Data1 : 0u, value,
                         static_cast<int>(result));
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
      KESTREL_TRACE_CALL("  CommitProperties() = %d", static_cast<int>(result));
      Check(e.ledger->Reconcile(), "deliveries during a commit", e);
      if (e.inBufferRequest) {
        Check(result == E_UNEXPECTED, "CommitProperties from inside the buffer request", e);
        break;
      }
      Note(e, result);
      if (result != E_UNEXPECTED) e.bFramesInForce = e.bFramesStored;  // else its drain could not deliver
      break;
    }
    case 4: {
      const HRESULT result = e.object->ResetProperties();
      KESTREL_TRACE_CALL("  ResetProperties() = %d", static_cast<int>(result));
      Check(e.ledger->Reconcile(), "deliveries during a reset", e);
      if (e.inBufferRequest) {
        Check(result == E_UNEXPECTED, "ResetProperties from inside the buffer request", e);
        break;
      }
      Check(result == S_OK || result == kRebuildLost || result == E_UNEXPECTED || ReopenFailed(result),
            "ResetProperties result", e);
      Note(e, result);
      if (result == E_UNEXPECTED) break;  // its drain could not deliver: nothing changed
      e.settingsChanged = true;
      e.bFramesStored = e.bFramesInForce = true;
      break;
    }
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
        KESTREL_TRACE_CALL("  Start() = %d", static_cast<int>(result));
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
      for (int i = 0; i < burst && !e.deleted; ++i) EncodeOne(in, e, false);
      break;
    }
    case 12:
      EncodeOne(in, e, true);
      break;
    case 13: {
      const HRESULT result = e.object->Flush();
      KESTREL_TRACE_CALL("  Flush() = %d, pending %zu", static_cast<int>(result), e.ledger->Pending());
      if (e.inBufferRequest) Check(result == KESTREL_NOT_DONE, "Flush from inside the buffer request", e);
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
    case 15:
      // A call of the host's own from inside the next callback of a kind.
      if (nesting < kMaxNesting) e.armedCallback = in.ConsumeBool() ? 0 : 1;
      break;
    default:
      break;
  }
}

void Finish(Encoder& e) {
  e.armedCallback = -1;
  if (e.running) {
    const HRESULT result = e.object->Flush();
    KESTREL_TRACE_CALL("%p final Flush() = %d", static_cast<void*>(e.object), static_cast<int>(result));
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

void AttachHost(Encoder& e) {
  e.object->SetBufferCallback(&e, &OnBuffer);
  e.object->SetOutputCallback(&e, &OnOutput);
}

// After DeleteKestrel from inside a callback the program goes on with a new
// object in the starting state; what was inside went with the old one.
void Renew(Encoder& e) {
  e.ledger->DropPending();
  e.object = CreateKestrel(0, 0);
  if (!e.object) abort();
  e.object->SetInputFormat(&kStartFormat);
  AttachHost(e);
  e.deleted = false;
  e.running = false;
  e.bFramesStored = e.bFramesInForce = true;
  e.format = kStartFormat;
  e.formatKnown = true;
  e.settingsChanged = false;
  e.formatChanged = false;
}

Encoder& Restore(int index) {
  static Encoder pool[2];
  Encoder& e = pool[index];
  if (!e.object) {
    e.object = CreateKestrel(0, 0);
    if (!e.object) abort();  // memory does not run out here
    e.settingsChanged = true;
  }
  e.armedCallback = -1;
  e.inBufferRequest = false;
  e.object->Stop();
  if (e.settingsChanged) e.object->ResetProperties();
  if (e.settingsChanged || e.formatChanged) e.object->SetInputFormat(&kStartFormat);
  e.ledger.reset(new FrameLedger(1024, 4 << 20));
  e.ledger->base = int64_t(index) << 40;
  AttachHost(e);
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
  return StartRun(PrintFigures);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  program = &in;
  const int count = in.ConsumeBool() ? 2 : 1;
  Encoder* encoders[2] = {&Restore(0), count == 2 ? &Restore(1) : nullptr};
  for (size_t call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
    Encoder& e = *encoders[count == 2 && in.ConsumeBool() ? 1 : 0];
    Step(in, e);
    if (e.deleted) Renew(e);
  }
  for (int i = 0; i < count; ++i) Finish(*encoders[i]);
  program = nullptr;
  return 0;
}

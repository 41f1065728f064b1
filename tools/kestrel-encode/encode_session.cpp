#include "tools/kestrel-encode/encode_session.h"

#include <stdio.h>

#include <chrono>

#include "config/format_limits.h"
#include "tools/kestrel-encode/rational.h"
#include "tools/kestrel-encode/status_text.h"

namespace kestrel_encode {
namespace {

int32_t AlignUp(int32_t v, int32_t a) {
  return (v + a - 1) / a * a;
}

// EncodeFrame answers "not done" when no task could be freed; the frame was
// not taken, so offering it again is safe.
const int kSubmitAttempts = 4;
// Flush calls in a row that bring nothing before the encoder counts as empty.
const int kIdleFlushes = 3;

// Adds the seconds a call into the encoder takes to *total.
class Timed {
 public:
  explicit Timed(double* total) : total(total), start(std::chrono::steady_clock::now()) {}
  ~Timed() { *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

 private:
  double* total;
  std::chrono::steady_clock::time_point start;
};

// The row of the given host default, or null.
const PropertyRow* RowWithDefault(HostDefault rule) {
  for (const PropertyRow& row : kPropertyTable)
    if (row.hostDefault == rule && row.settable) return &row;
  return nullptr;
}

}  // namespace

int64_t TimeStampOf(int64_t n, int64_t rateNum, int64_t rateDen) {
  if (rateNum <= 0 || rateDen <= 0) return n;
  // Rounded to nearest, halves up, for negative n too; 128 bits because
  // n x 10^7 x den overflows 64 in a long capture at a rate like 30000/1001.
  const __int128 twice = static_cast<__int128>(n) * 20000000 * rateDen + rateNum;
  const __int128 den = static_cast<__int128>(2) * rateNum;
  __int128 q = twice / den;
  if (twice % den != 0 && twice < 0) --q;
  return static_cast<int64_t>(q);
}

EncodeSession::EncodeSession(const KestrelLibrary& lib) : library(lib) {}

EncodeSession::~EncodeSession() {
  Close();
}

void EncodeSession::Close() {
  if (!encoder) return;
  if (started) encoder->Stop();
  started = false;
  library.destroy(encoder);
  encoder = nullptr;
}

void EncodeSession::OnBufferRequest(void* context, uint8_t** buffer) {
  EncodeSession* self = static_cast<EncodeSession*>(context);
  *buffer = self->outputBuffer.data();
}

void EncodeSession::OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo*, uint32_t length,
                             int64_t timeStamp, int32_t userValue) {
  EncodeSession* self = static_cast<EncodeSession*>(context);
  if (buffer != self->outputBuffer.data() || length > self->outputBuffer.size()) {
    if (self->callbackError.empty())
      self->callbackError = "the library delivered " + std::to_string(length) + " bytes outside the buffer";
    return;
  }
  RunCounters& c = self->counters;
  if (!c.stream.profileIdc) c.stream = ReadSequenceFacts(buffer, length);
  // Frames come in decode order; the decode stamp of the n-th is the
  // presentation stamp of picture n, pushed back by the deepest reordering
  // the B frames allow, so it never passes a frame's own stamp and always
  // grows.
  const int64_t decodeStamp =
      TimeStampOf(c.framesOut - self->reorderFrames, self->format.rateNum, self->format.rateDen);
  std::string why;
  if (self->callbackError.empty() &&
      (!self->writer || !self->writer->Write(buffer, length, timeStamp, decodeStamp, &why)))
    self->callbackError = self->writer ? why : "no output for the encoded frames";
  c.framesOut++;
  c.bytes += length;
  c.delivered.push_back({length, timeStamp, userValue});
}

StepResult EncodeSession::SetOne(const PropertyRow& row, int32_t value, const std::string& what,
                                 std::string* error) {
  HRESULT hr = encoder->SetProperty(row.key, &value);
  if (hr == S_OK) return StepResult::kOk;
  // What the rule checked beside the value.
  std::string note;
  int32_t gop = 0;
  const PropertyRow* gopRow = GopSizeRow();
  if (row.rule.gop != GopBound::kNone && gopRow && encoder->GetProperty(gopRow->key, &gop) == S_OK)
    note = "; the GOP size is " + std::to_string(gop);
  if (row.rule.hardwareOnly == value) note = "; no hardware encoder was found on this machine";
  *error = what + " refused by the encoder (status " + StatusText(hr) +
           "); accepted: " + (row.accepted ? row.accepted : "?") + note;
  return StepResult::kRefused;
}

StepResult EncodeSession::SetFormat(std::string* error) {
  FrameFormat ff{};
  ff.inputFormat = static_cast<int32_t>(format.layout);
  ff.width = format.width;
  ff.height = format.height;
  ff.frameRate = format.frameRate;
  ff.aspectWidth = format.aspectWidth;
  ff.aspectHeight = format.aspectHeight;
  if (ff.aspectWidth <= 0 || ff.aspectHeight <= 0) {
    // Square pixels unless the input says otherwise (or --aspect, set as
    // the ratio properties next).
    int64_t g = Gcd(format.width, format.height);
    ff.aspectWidth = static_cast<int32_t>(format.width / g);
    ff.aspectHeight = static_cast<int32_t>(format.height / g);
  }
  const HRESULT hr = encoder->SetInputFormat(&ff);
  if (hr != S_OK) {
    char fps[32];
    snprintf(fps, sizeof fps, "%.2f", format.frameRate / 100.0);
    *error = "input format " + std::to_string(format.width) + "x" + std::to_string(format.height) + " at " +
             fps + " fps refused by the encoder (status " + StatusText(hr) +
             "); accepted: " + kFormatLimitsText;
    return StepResult::kRefused;
  }
  frameBytes = ff.width * ff.height * 2;
  return StepResult::kOk;
}

StepResult EncodeSession::SetRequested(const Options& options, std::string* error) {
  for (const PropertyRequest& p : options.properties) {
    StepResult r = SetOne(*p.row, p.value, p.name + " " + p.text, error);
    if (r != StepResult::kOk) return r;
  }
  return StepResult::kOk;
}

// The rates follow the picture where the user gave none: the target from
// the pixels (no higher than a maximum asked for), the maximum from the
// target in force. The reference frames follow the speed.
StepResult EncodeSession::SetHostDefaults(const Options& options, std::string* error) {
  for (const PropertyRow& row : kPropertyTable) {
    if (row.hostDefault != HostDefault::kBySpeed || !row.settable || RequestFor(options, row)) continue;
    const StepResult r = SetOne(row, HostStartValue(row), OptionOf(row)->names[0], error);
    if (r != StepResult::kOk) return r;
  }
  const PropertyRow* target = RowWithDefault(HostDefault::kPerPixel);
  const PropertyRow* maximum = RowWithDefault(HostDefault::kAboveTarget);
  int32_t targetValue = 0;
  if (target && !RequestFor(options, *target)) {
    targetValue = HostDefaultValue(*target, format.width, format.height, format.rateNum, format.rateDen, 0);
    const PropertyRequest* maxAsked = maximum ? RequestFor(options, *maximum) : nullptr;
    if (maxAsked && maxAsked->value < targetValue) targetValue = maxAsked->value;
    StepResult r = SetOne(*target, targetValue, OptionOf(*target)->names[0], error);
    if (r != StepResult::kOk) return r;
  }
  if (maximum && !RequestFor(options, *maximum)) {
    if (target) encoder->GetProperty(target->key, &targetValue);
    StepResult r = SetOne(*maximum, HostDefaultValue(*maximum, 0, 0, 0, 1, targetValue),
                          OptionOf(*maximum)->names[0], error);
    if (r != StepResult::kOk) return r;
  }
  return StepResult::kOk;
}

StepResult EncodeSession::Commit(const Options& options, std::vector<Setting>* asked, std::string* error) {
  *asked = ReadSettings();
  HRESULT hr = encoder->CommitProperties();
  // A default maximum follows the target in force: when the commit raised
  // the target to a floor, a maximum made from the target asked would sit
  // below it and be raised to it, leaving no room above the target.
  const PropertyRow* target = RowWithDefault(HostDefault::kPerPixel);
  const PropertyRow* maximum = RowWithDefault(HostDefault::kAboveTarget);
  int32_t before = 0, inForce = 0;
  for (const Setting& s : *asked)
    if (s.row == target) before = s.value;
  if (hr == S_OK && target && maximum && !RequestFor(options, *maximum) &&
      encoder->GetProperty(target->key, &inForce) == S_OK && inForce != before) {
    const int32_t max = HostDefaultValue(*maximum, 0, 0, 0, 1, inForce);
    StepResult r = SetOne(*maximum, max, OptionOf(*maximum)->names[0], error);
    if (r != StepResult::kOk) return r;
    for (Setting& s : *asked)
      if (s.row == maximum) s.value = max;
    hr = encoder->CommitProperties();
  }
  if (hr != S_OK) {
    *error = "CommitProperties failed with status " + StatusText(hr);
    return StepResult::kFailed;
  }
  return StepResult::kOk;
}

// The encoder refuses such a picture only when it starts, with a status
// that does not say why.
StepResult EncodeSession::CheckCodable(std::string* error) const {
  int32_t coding = 0;
  encoder->GetProperty(&H264PropPicCodingMode, &coding);
  const char* problem = FormatShapeProblem(format.width, format.height, coding != H264PicCodingProgressive);
  if (!problem) return StepResult::kOk;
  *error = std::to_string(format.width) + "x" + std::to_string(format.height) + ": " + problem;
  return StepResult::kRefused;
}

void EncodeSession::Listen() {
  // The largest frame the encoder can hand back: four bytes per pixel of the
  // aligned picture (fields align the height to 32).
  outputBuffer.assign(static_cast<size_t>(AlignUp(format.width, 16)) * AlignUp(format.height, 32) * 4, 0);
  encoder->SetBufferCallback(this, &EncodeSession::OnBufferRequest);
  encoder->SetOutputCallback(this, &EncodeSession::OnOutput);
}

StepResult EncodeSession::Open(const SourceFormat& f, const Options& options, std::string* error) {
  format = f;
  quiet = options.quiet;
  encoder = library.create(0, 0);
  if (!encoder) {
    *error = "CreateKestrel gave no encoder";
    return StepResult::kFailed;
  }
  std::vector<Setting> asked;
  StepResult r = SetFormat(error);
  if (r == StepResult::kOk) r = SetRequested(options, error);
  if (r == StepResult::kOk) r = SetHostDefaults(options, error);
  if (r == StepResult::kOk) r = Commit(options, &asked, error);
  if (r == StepResult::kOk) r = CheckCodable(error);
  if (r != StepResult::kOk) return r;
  Listen();
  r = StartWithFallback(error);
  if (r != StepResult::kOk) return r;

  settings = ReadSettings();
  for (const Setting& a : asked)
    for (const Setting& now : settings)
      if (a.row == now.row && a.value != now.value) changes.push_back({a, now.value});
  int32_t bFrames = 0;
  encoder->GetProperty(&H264PropBFrames, &bFrames);
  reorderFrames = bFrames > 0 ? bFrames : 0;
  return StepResult::kOk;
}

StepResult EncodeSession::StartWithFallback(std::string* error) {
  HRESULT hr = encoder->Start();
  started = true;  // a failed Start still needs its Stop
  if (hr == S_OK) return StepResult::kOk;
  int32_t pattern = 0;
  bool videoMemory =
      encoder->GetProperty(&H264PropIOPattern, &pattern) == S_OK && pattern == H264IOPatternVideoMemory;
  if (!videoMemory) {
    *error = "Start failed with status " + StatusText(hr);
    return StepResult::kFailed;
  }
  // Video memory needs a Direct3D device; without one, capture hosts carry on
  // from system memory rather than give up.
  if (!quiet)
    fprintf(stderr, "kestrel-encode: video memory is not available (Start: status %s); using system memory\n",
            StatusText(hr).c_str());
  encoder->Stop();
  started = false;
  int32_t system = H264IOPatternSystemMemory;
  if (encoder->SetProperty(&H264PropIOPattern, &system) != S_OK || encoder->CommitProperties() != S_OK) {
    *error = "could not switch to system memory";
    return StepResult::kFailed;
  }
  hr = encoder->Start();
  started = true;
  if (hr != S_OK) {
    *error = "Start failed with status " + StatusText(hr);
    return StepResult::kFailed;
  }
  return StepResult::kOk;
}

StepResult EncodeSession::Submit(const uint8_t* frame, int64_t index, std::string* error) {
  const int64_t stamp = TimeStampOf(index, format.rateNum, format.rateDen);
  HRESULT hr = KESTREL_NOT_DONE;
  {
    Timed timed(&counters.encoderSeconds);
    for (int attempt = 0; attempt < kSubmitAttempts && hr == KESTREL_NOT_DONE; ++attempt)
      hr = encoder->EncodeFrame(frame, nullptr, frameBytes, stamp, static_cast<int32_t>(index));
  }
  if (!callbackError.empty()) {
    *error = callbackError;
    return StepResult::kFailed;
  }
  if (hr == S_OK) {
    counters.framesIn++;
    return StepResult::kOk;
  }
  if (hr == KESTREL_NOT_DONE) {
    counters.framesDropped++;
    return StepResult::kOk;
  }
  *error = "EncodeFrame of frame " + std::to_string(index) + " failed with status " + StatusText(hr);
  return StepResult::kFailed;
}

StepResult EncodeSession::Drain(std::string* error) {
  int idle = 0;
  const int64_t maxCalls = counters.framesIn + 256;
  for (int64_t calls = 0; counters.framesOut < counters.framesIn && idle < kIdleFlushes && calls < maxCalls;
       ++calls) {
    const int64_t before = counters.framesOut;
    HRESULT hr;
    {
      Timed timed(&counters.encoderSeconds);
      hr = encoder->Flush();
    }
    if (!callbackError.empty()) {
      *error = callbackError;
      return StepResult::kFailed;
    }
    if (hr < 0) {
      *error = "Flush failed with status " + StatusText(hr);
      return StepResult::kFailed;
    }
    idle = counters.framesOut == before ? idle + 1 : 0;
  }
  return StepResult::kOk;
}

std::vector<Setting> EncodeSession::ReadSettings() const {
  std::vector<Setting> out;
  if (!encoder) return out;
  for (const PropertyRow& row : kPropertyTable) {
    int32_t value = 0;
    if (encoder->GetProperty(row.key, &value) == S_OK) out.push_back({&row, value});
  }
  return out;
}

int32_t EncodeSession::Effective(const PropertyRow& row, int32_t fallback) const {
  for (const Setting& s : settings)
    if (s.row == &row) return s.value;
  return fallback;
}

}  // namespace kestrel_encode

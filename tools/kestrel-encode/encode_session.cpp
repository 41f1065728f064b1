#include "encode_session.h"

#include <stdio.h>
#include <string.h>

#include "config/format_limits.h"
#include "properties.h"
#include "rational.h"
#include "status_text.h"

namespace {

int32_t AlignUp(int32_t v, int32_t a) {
  return (v + a - 1) / a * a;
}

// EncodeFrame answers "not done" when no task could be freed; the frame was
// not taken, so offering it again is safe.
const int kSubmitAttempts = 4;
// Flush calls in a row that bring nothing before the encoder counts as empty.
const int kIdleFlushes = 3;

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

StepResult EncodeSession::SetOne(const GUID* key, int32_t value, const std::string& what,
                                 const char* accepted, std::string* error) {
  HRESULT hr = encoder->SetProperty(key, &value);
  if (hr == S_OK) return StepResult::kOk;
  std::string note;
  int32_t current = 0;
  if ((SameKey(key, H264PropBFrames) || SameKey(key, H264PropRefFrames)) &&
      encoder->GetProperty(&H264PropGopSize, &current) == S_OK)
    note = "; the GOP size is " + std::to_string(current);
  if (SameKey(key, H264PropImplement) && value == H264ImplementHardware &&
      encoder->GetProperty(&H264PropHardwareAvailable, &current) == S_OK && current == 0)
    note = "; no hardware encoder was found on this machine (--impl software or auto encode without one)";
  *error = what + " refused by the encoder (status " + StatusText(hr) + "); accepted: " + accepted + note;
  return StepResult::kRefused;
}

StepResult EncodeSession::Open(const SourceFormat& f, const Options& options, std::string* error) {
  format = f;
  encoder = library.create(0, 0);
  if (!encoder) {
    *error = "CreateKestrel gave no encoder";
    return StepResult::kFailed;
  }
  FrameFormat ff{};
  ff.inputFormat = static_cast<int32_t>(format.layout);
  ff.width = format.width;
  ff.height = format.height;
  ff.frameRate = format.frameRate;
  ff.aspectWidth = format.aspectWidth;
  ff.aspectHeight = format.aspectHeight;
  if (options.aspectGiven) {
    ff.aspectWidth = options.aspectWidth;
    ff.aspectHeight = options.aspectHeight;
  } else if (ff.aspectWidth <= 0 || ff.aspectHeight <= 0) {
    // Square pixels unless the input says otherwise.
    int64_t g = Gcd(format.width, format.height);
    ff.aspectWidth = static_cast<int32_t>(format.width / g);
    ff.aspectHeight = static_cast<int32_t>(format.height / g);
  }
  HRESULT hr = encoder->SetInputFormat(&ff);
  if (hr != S_OK) {
    char fps[32];
    snprintf(fps, sizeof fps, "%.2f", format.frameRate / 100.0);
    *error = "input format " + std::to_string(format.width) + "x" + std::to_string(format.height) + " at " +
             fps + " fps refused by the encoder (status " + StatusText(hr) +
             "); accepted: " + kFormatLimitsText;
    return StepResult::kRefused;
  }
  frameBytes = ff.width * ff.height * 2;

  bool targetGiven = false, maxGiven = false;
  int32_t maxAsked = 0;
  for (const PropertyRequest& p : options.properties) {
    StepResult r = SetOne(p.option->key, p.value, "--" + std::string(p.option->option) + " " + p.text,
                          p.option->accepted, error);
    if (r != StepResult::kOk) return r;
    targetGiven |= SameKey(p.option->key, H264PropTargetKbps);
    if (SameKey(p.option->key, H264PropMaxKbps)) {
      maxGiven = true;
      maxAsked = p.value;
    }
  }
  // The library's own defaults (288 and 400 kbit/s at any size) suit no
  // capture; the rate follows the picture instead.
  int32_t target = 0;
  if (!targetGiven) {
    target = DefaultTargetKbps(format.width, format.height, format.rateNum, format.rateDen);
    if (maxGiven && maxAsked < target) target = maxAsked;
    StepResult r = SetOne(&H264PropTargetKbps, target, "--bitrate", "41 to 65535 (kbit/s)", error);
    if (r != StepResult::kOk) return r;
  }
  if (!maxGiven) {
    if (targetGiven) encoder->GetProperty(&H264PropTargetKbps, &target);
    StepResult r =
        SetOne(&H264PropMaxKbps, DefaultMaxKbps(target), "--maxrate", "41 to 65535 (kbit/s)", error);
    if (r != StepResult::kOk) return r;
  }
  if (options.aspectGiven) {
    const std::string what = "--aspect " + options.aspectText;
    StepResult r = SetOne(&H264PropAspectWidth, options.aspectWidth, what, "W:H", error);
    if (r == StepResult::kOk) r = SetOne(&H264PropAspectHeight, options.aspectHeight, what, "W:H", error);
    if (r != StepResult::kOk) return r;
  }
  std::vector<Setting> asked = ReadSettings();
  hr = encoder->CommitProperties();
  // The default maximum follows the target in force: when the commit raised
  // the target to a floor, a maximum made from the target asked would sit
  // below it and be raised to it, leaving no room above the target.
  int32_t inForce = target;
  if (hr == S_OK && !maxGiven && encoder->GetProperty(&H264PropTargetKbps, &inForce) == S_OK &&
      inForce != target) {
    const int32_t max = DefaultMaxKbps(inForce);
    StepResult r = SetOne(&H264PropMaxKbps, max, "--maxrate", "41 to 65535 (kbit/s)", error);
    if (r != StepResult::kOk) return r;
    for (Setting& a : asked)
      if (SameKey(a.key, H264PropMaxKbps)) a.value = max;
    hr = encoder->CommitProperties();
  }
  if (hr != S_OK) {
    *error = "CommitProperties failed with status " + StatusText(hr);
    return StepResult::kFailed;
  }

  // The largest frame the encoder can hand back: four bytes per pixel of the
  // aligned picture (fields align the height to 32).
  outputBuffer.assign(static_cast<size_t>(AlignUp(ff.width, 16)) * AlignUp(ff.height, 32) * 4, 0);
  encoder->SetBufferCallback(this, &EncodeSession::OnBufferRequest);
  encoder->SetOutputCallback(this, &EncodeSession::OnOutput);
  StepResult started = StartWithFallback(error);
  if (started != StepResult::kOk) return started;

  settings = ReadSettings();
  for (const Setting& a : asked)
    for (const Setting& now : settings)
      if (strcmp(a.name, now.name) == 0 && a.value != now.value) changes.push_back({a, now.value});
  reorderFrames = Effective(H264PropBFrames, 0);
  if (reorderFrames < 0) reorderFrames = 0;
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
  for (int attempt = 0; attempt < kSubmitAttempts && hr == KESTREL_NOT_DONE; ++attempt)
    hr = encoder->EncodeFrame(frame, nullptr, frameBytes, stamp, static_cast<int32_t>(index));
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
    HRESULT hr = encoder->Flush();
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

namespace {

const struct {
  const char* name;
  const GUID* key;
} kSettingKeys[] = {
    {"profile", &H264PropProfile},
    {"level", &H264PropLevel},
    {"gopSize", &H264PropGopSize},
    {"bFrames", &H264PropBFrames},
    {"refFrames", &H264PropRefFrames},
    {"rcMode", &H264PropRCMode},
    {"maxKbps", &H264PropMaxKbps},
    {"targetKbps", &H264PropTargetKbps},
    {"picCodingMode", &H264PropPicCodingMode},
    {"searchMode", &H264PropSearchMode},
    {"width", &H264PropWidth},
    {"height", &H264PropHeight},
    {"frameRate", &H264PropFrameRate},
    {"aspectWidth", &H264PropAspectWidth},
    {"aspectHeight", &H264PropAspectHeight},
    {"hardwareAvailable", &H264PropHardwareAvailable},
    {"ioPattern", &H264PropIOPattern},
    {"implement", &H264PropImplement},
};

}  // namespace

std::vector<Setting> EncodeSession::ReadSettings() const {
  std::vector<Setting> out;
  if (!encoder) return out;
  for (const auto& k : kSettingKeys) {
    int32_t value = 0;
    if (encoder->GetProperty(k.key, &value) != S_OK) continue;
    const PropertyOption* option = OptionForKey(*k.key);
    std::string name = option ? std::string("--") + option->option : std::string();
    if (SameKey(k.key, H264PropAspectWidth) || SameKey(k.key, H264PropAspectHeight)) name = "--aspect";
    out.push_back({k.key, k.name, name, value});
  }
  return out;
}

int32_t EncodeSession::Effective(const GUID& key, int32_t fallback) const {
  for (const auto& k : kSettingKeys) {
    if (!SameKey(k.key, key)) continue;
    for (const Setting& s : settings)
      if (strcmp(s.name, k.name) == 0) return s.value;
  }
  return fallback;
}

#include "tools/kestrel-encode/encode_session.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>

#include "client/status_text.h"
#include "config/format_limits.h"
#include "tools/kestrel-encode/rational.h"

namespace kestrel_encode {
namespace {

using kestrel_client::Outcome;
using kestrel_client::SessionStatus;
using kestrel_client::StatusText;
using kestrel_client::Step;

// Adds the seconds a call into the encoder takes to *total.
class Timed {
 public:
  explicit Timed(double* total) : total(total), start(std::chrono::steady_clock::now()) {}
  ~Timed() { *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

 private:
  double* total;
  std::chrono::steady_clock::time_point start;
};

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

EncodeSession::EncodeSession(const KestrelLibrary& library) : session(library, this) {}

bool EncodeSession::TakeFrame(const kestrel_client::CodedFrame& frame) {
  RunCounters& c = counters;
  if (!c.stream.profileIdc) c.stream = ReadSequenceFacts(frame.data, frame.size);
  // Frames come in decode order; the decode stamp of the n-th is the
  // presentation stamp of picture n, pushed back by the deepest reordering
  // the B frames allow, so it never passes a frame's own stamp and always
  // grows.
  const int64_t decodeStamp = TimeStampOf(frame.index - reorderFrames, format.rateNum, format.rateDen);
  std::string why;
  if (outputError.empty() &&
      (!writer || !writer->Write(frame.data, frame.size, frame.timeStamp, decodeStamp, &why)))
    outputError = writer ? why : "no output for the encoded frames";
  // A picture is inside from the EncodeFrame that gives it until it comes
  // out: the frames taken, the one of the call under way among them, less
  // those delivered before this one.
  const int64_t delay = std::max<int64_t>(c.framesIn + (submitting ? 1 : 0) - c.framesOut, 0);
  c.framesOut++;
  c.bytes += frame.size;
  c.maxDelay = std::max(c.maxDelay, delay);
  c.delivered.push_back({frame.size, frame.timeStamp, frame.userValue,
                         kestrel_client::HoldsIdr(frame.data, frame.size), delay});
  return outputError.empty();
}

StepResult EncodeSession::Say(const SessionStatus& status, std::string* error) const {
  const std::string code = StatusText(status.status);
  switch (status.step) {
    case Step::kCreate:
      *error = "CreateKestrel gave no encoder";
      return StepResult::kFailed;
    case Step::kFormat: {
      char fps[32];
      snprintf(fps, sizeof fps, "%.2f", format.frameRate / 100.0);
      *error = "input format " + std::to_string(format.width) + "x" + std::to_string(format.height) + " at " +
               fps + " fps refused by the encoder (status " + code + "); accepted: " + kFormatLimitsText;
      return StepResult::kRefused;
    }
    case Step::kSetting: {
      const PropertyRow& row = *status.setting.row;
      // As typed where the command line gave it, else the option that would.
      std::string what;
      for (size_t i = 0; i < asked.size() && what.empty(); ++i)
        if (asked[i].row == &row) what = askedAs[i];
      if (what.empty()) what = OptionOf(row) ? OptionOf(row)->names[0] : row.fieldName;
      // What the rule checked beside the value.
      std::string note;
      if (status.gopSize >= 0) note = "; the GOP size is " + std::to_string(status.gopSize);
      if (status.noHardware) note = "; no hardware encoder was found on this machine";
      *error = what + " refused by the encoder (status " + code +
               "); accepted: " + (row.accepted ? row.accepted : "?") + note;
      return StepResult::kRefused;
    }
    case Step::kCommit:
      *error = "CommitProperties failed with status " + code;
      return StepResult::kFailed;
    case Step::kStart:
      *error = "Start failed with status " + code;
      return StepResult::kFailed;
    case Step::kFlush:
      *error = "Flush failed with status " + code;
      return StepResult::kFailed;
    case Step::kDelivery:
      *error = "the library delivered " + std::to_string(status.length) + " bytes outside the buffer";
      return StepResult::kFailed;
    case Step::kHost:
      *error = outputError;
      return StepResult::kFailed;
    case Step::kSubmit:
    case Step::kNone:
      break;
  }
  *error = "the encoder failed with status " + code;
  return StepResult::kFailed;
}

// The encoder refuses such a picture only when it starts, with a status
// that does not say why.
StepResult EncodeSession::CheckCodable(std::string* error) const {
  const PropertyRow* coding = FindProperty(&H264PropPicCodingMode);
  const bool fields = coding && session.Value(*coding, H264PicCodingProgressive) != H264PicCodingProgressive;
  const char* problem = FormatShapeProblem(format.width, format.height, fields);
  if (!problem) return StepResult::kOk;
  *error = std::to_string(format.width) + "x" + std::to_string(format.height) + ": " + problem;
  return StepResult::kRefused;
}

StepResult EncodeSession::Open(const SourceFormat& f, const Options& options, std::string* error) {
  format = f;
  quiet = options.quiet;
  schedule = options.schedule;
  kestrel_client::SessionFormat picture;
  picture.frame = {static_cast<int32_t>(format.layout),
                   format.width,
                   format.height,
                   format.aspectWidth,
                   format.aspectHeight,
                   format.frameRate};
  if (picture.frame.aspectWidth <= 0 || picture.frame.aspectHeight <= 0) {
    // Square pixels unless the input says otherwise (or --aspect, set as
    // the ratio properties).
    const int64_t g = Gcd(format.width, format.height);
    picture.frame.aspectWidth = static_cast<int32_t>(format.width / g);
    picture.frame.aspectHeight = static_cast<int32_t>(format.height / g);
  }
  picture.rateNum = format.rateNum;
  picture.rateDen = format.rateDen;
  for (const PropertyRequest& p : options.properties) {
    asked.push_back({p.row, p.value});
    askedAs.push_back(p.name + " " + p.text);
  }
  SessionStatus status = session.Configure(picture, asked);
  if (!status.Ok()) return Say(status, error);
  StepResult r = CheckCodable(error);
  if (r == StepResult::kOk) r = StartWithFallback(error);
  if (r != StepResult::kOk) return r;

  settings = session.InForce();
  for (const Setting& a : session.Requested())
    for (const Setting& now : settings)
      if (a.row == now.row && a.value != now.value) changes.push_back({a, now.value});
  const PropertyRow* bFrames = FindProperty(&H264PropBFrames);
  const int32_t reorder = bFrames ? session.Value(*bFrames) : 0;
  reorderFrames = reorder > 0 ? reorder : 0;
  return StepResult::kOk;
}

StepResult EncodeSession::StartWithFallback(std::string* error) {
  SessionStatus status = session.Start();
  if (status.Ok()) return StepResult::kOk;
  const PropertyRow* pattern = FindProperty(&H264PropIOPattern);
  if (!pattern || session.Value(*pattern) != H264IOPatternVideoMemory) return Say(status, error);
  // Video memory needs a Direct3D device; without one, capture hosts carry on
  // from system memory rather than give up.
  if (!quiet)
    fprintf(stderr, "kestrel-encode: video memory is not available (Start: status %s); using system memory\n",
            StatusText(status.status).c_str());
  session.Stop();
  std::vector<Setting> system;
  for (const Setting& a : asked)
    if (a.row != pattern) system.push_back(a);
  system.push_back({pattern, H264IOPatternSystemMemory});
  if (!session.ChangeSettings(system).Ok()) {
    *error = "could not switch to system memory";
    return StepResult::kFailed;
  }
  status = session.Start();
  return status.Ok() ? StepResult::kOk : Say(status, error);
}

// The rate first: a change that reopens the encoder (a library before 0.2)
// starts a new sequence, which makes a key frame asked at the same frame.
StepResult EncodeSession::ApplySchedule(int64_t index, std::string* error) {
  const std::string frame = "frame " + std::to_string(index) + ": ";
  if (nextRate < schedule.rates.size() && schedule.rates[nextRate].frame == index) {
    const RateChange& change = schedule.rates[nextRate++];
    const PropertyRow* target = FindProperty(&H264PropTargetKbps);
    const PropertyRow* maximum = FindProperty(&H264PropMaxKbps);
    if (!target || !maximum) return StepResult::kOk;
    // A maximum given stays; without one, it follows the new target.
    std::vector<Setting> rates = {{target, change.kbps}};
    for (const Setting& a : asked)
      if (a.row == maximum) rates.push_back(a);
    SessionStatus status;
    {
      Timed timed(&counters.encoderSeconds);
      status = session.ChangeRates(rates);
    }
    if (status.step == Step::kDelivery) Say(status, &outputError);
    if (!status.Ok()) {
      const StepResult r = Say(status, error);
      *error = frame + change.typed + ": " + *error;
      return r == StepResult::kRefused ? StepResult::kFailed : r;
    }
    counters.rateChanges.push_back({change, session.Value(*target), session.Value(*maximum)});
  }
  if (nextKeyFrame < schedule.keyFrames.size() && schedule.keyFrames[nextKeyFrame] == index) {
    ++nextKeyFrame;
    SessionStatus status;
    {
      Timed timed(&counters.encoderSeconds);
      status = session.RequestKeyFrame();
    }
    if (status.step == Step::kDelivery) Say(status, &outputError);
    if (!status.Ok()) {
      const StepResult r = Say(status, error);
      *error = frame + "--keyframes: " + *error;
      return r;
    }
  }
  return StepResult::kOk;
}

StepResult EncodeSession::Submit(const uint8_t* frame, int64_t index, std::string* error) {
  const StepResult scheduled = ApplySchedule(index, error);
  if (scheduled != StepResult::kOk) return scheduled;
  const int64_t stamp = TimeStampOf(index, format.rateNum, format.rateDen);
  SessionStatus status;
  {
    Timed timed(&counters.encoderSeconds);
    submitting = true;
    status = session.Submit(frame, stamp, static_cast<int32_t>(index));
    submitting = false;
  }
  if (status.step == Step::kDelivery) Say(status, &outputError);
  if (status.step == Step::kHost || status.step == Step::kDelivery) return Say(status, error);
  if (status.outcome == Outcome::kDone) {
    counters.framesIn++;
    return StepResult::kOk;
  }
  if (status.outcome == Outcome::kNotTaken) {
    counters.framesDropped++;
    return StepResult::kOk;
  }
  *error =
      "EncodeFrame of frame " + std::to_string(index) + " failed with status " + StatusText(status.status);
  return StepResult::kFailed;
}

StepResult EncodeSession::Drain(std::string* error) {
  SessionStatus status;
  {
    Timed timed(&counters.encoderSeconds);
    status = session.Drain();
  }
  if (status.step == Step::kDelivery) Say(status, &outputError);
  return status.Ok() ? StepResult::kOk : Say(status, error);
}

int32_t EncodeSession::Effective(const PropertyRow& row, int32_t fallback) const {
  for (const Setting& s : settings)
    if (s.row == &row) return s.value;
  return fallback;
}

}  // namespace kestrel_encode

#include "tools/kestrel-encode/report.h"

#include <stdio.h>

#include <cmath>

namespace kestrel_encode {

namespace {

// Rounds to the nearest second: 3725.4 gives "1:02:05" and 59.6 gives "1:00". The test is written
// as a negation so that NaN, which fails every comparison, also comes out as "?"; the upper limit
// keeps the cast to long in range.
std::string Clock(double seconds) {
  if (!(seconds >= 0) || seconds > 1e7) return "?";
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Number(double v) {
  // JSON has no spelling for NaN or infinity, so they are written as 0 to keep the document
  // parsable.
  if (!std::isfinite(v)) return "0";
  char text[32];
  snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// frameRate is in hundredths of a frame per second. 300 frames at 3000 last 10 s, so 5,000,000
// bytes give 4000 kbit/s. No frames or no rate gives 0 rather than a division by zero.
double KbpsOf(int64_t bytes, int64_t frames, int32_t frameRate) {
  if (frames <= 0 || frameRate <= 0) return 0;
  double duration = static_cast<double>(frames) * 100.0 / frameRate;
  return static_cast<double>(bytes) * 8.0 / duration / 1000.0;
}

int64_t KeyFrames(const RunCounters& c) {
  int64_t count = 0;
  for (const DeliveredFrame& f : c.delivered) count += f.idr;
  return count;
}

}  // namespace

// Uses the frames that came out, since the bytes belong to those; the duration is playing time,
// not the time the encode took.
double AverageKbps(const RunReport& r) {
  return KbpsOf(r.counters.bytes, r.counters.framesOut, r.format.frameRate);
}

bool PacedByInput(const RunReport& r) {
  return r.seconds > 0 && r.inputSeconds > r.seconds * 3 / 4;
}

// Divides by the whole wall time, waiting for input included, so a slow source lowers this figure.
double EncodeFps(const RunReport& r) {
  return r.seconds > 0 ? static_cast<double>(r.counters.framesIn) / r.seconds : 0;
}

void ProgressLine::Update(const RunCounters& c, int64_t total, int32_t frameRate, double elapsed) {
  // Redraws at most four times a second. lastShown starts at -1, so a first call at elapsed 0
  // still gets through.
  if (!enabled || elapsed - lastShown < 0.25) return;
  lastShown = elapsed;
  double fps = elapsed > 0 ? c.framesIn / elapsed : 0;
  std::string frames = std::to_string(c.framesIn);
  std::string left = "?";
  // A total of zero or less means the length is unknown, and the remaining time stays "?". If more
  // frames arrive than total promised, the difference turns negative and Clock answers "?" as
  // well.
  if (total > 0) {
    frames += "/" + std::to_string(total);
    if (fps > 0) left = Clock((total - c.framesIn) / fps);
  }
  // The carriage return and the erase sequence wipe the previous text, so a shorter line leaves no
  // tail behind. No newline is printed, which is why Clear has to run before other terminal
  // output.
  fprintf(stderr, "\r\033[Kframe %s  %.1f fps  %.0f kbit/s  %s elapsed  %s left", frames.c_str(), fps,
          KbpsOf(c.bytes, c.framesOut, frameRate), Clock(elapsed).c_str(), left.c_str());
  fflush(stderr);
  shown = true;
}

void ProgressLine::Clear() {
  if (!shown) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  shown = false;
}

std::string SummaryText(const RunReport& r) {
  char text[1024];
  const SequenceFacts& s = r.counters.stream;
  char pace[128] = "";
  if (PacedByInput(r))
    snprintf(pace, sizeof pace, " (the input set the pace: %.0f %% of the time went waiting for frames)",
             100.0 * r.inputSeconds / r.seconds);
  const std::string stream = s.profileIdc
                                 ? std::string(ProfileName(s)) + " profile, level " + LevelText(s.levelIdc)
                                 : "no sequence header";
  snprintf(text, sizeof text,
           "frames in:   %lld\n"
           "frames out:  %lld\n"
           "bytes:       %lld\n"
           "bit rate:    %.1f kbit/s\n"
           "encode fps:  %.1f%s\n"
           "delay:       %lld picture%s at most (inside the encoder as one came out, itself among them)\n"
           "key frames:  %lld\n"
           "stream:      %s\n"
           "output:      %s (%s)\n",
           static_cast<long long>(r.counters.framesIn), static_cast<long long>(r.counters.framesOut),
           static_cast<long long>(r.counters.bytes), AverageKbps(r), EncodeFps(r), pace,
           static_cast<long long>(r.counters.maxDelay), r.counters.maxDelay == 1 ? "" : "s",
           static_cast<long long>(KeyFrames(r.counters)), stream.c_str(),
           r.output == "-" ? "standard output" : r.output.c_str(), r.container.c_str());
  return text;
}

std::string StatsJson(const RunReport& r) {
  const RunCounters& c = r.counters;
  std::string j = "{\n";
  j += "  \"input\": " + JsonString(r.input) + ",\n";
  j += "  \"output\": " + JsonString(r.output) + ",\n";
  j += "  \"library\": " + JsonString(r.library) + ",\n";
  j += "  \"width\": " + std::to_string(r.format.width) + ",\n";
  j += "  \"height\": " + std::to_string(r.format.height) + ",\n";
  j += "  \"inputFormat\": " + JsonString(r.format.layout == PixelLayout::kYuy2 ? "yuy2" : "nv12") + ",\n";
  j += "  \"frameRate\": " + std::to_string(r.format.frameRate) + ",\n";
  j += "  \"frameRateExact\": " +
       JsonString(std::to_string(r.format.rateNum) + "/" + std::to_string(r.format.rateDen)) + ",\n";
  j += "  \"container\": " + JsonString(r.container) + ",\n";
  j += std::string("  \"interrupted\": ") + (r.interrupted ? "true" : "false") + ",\n";
  j += "  \"framesIn\": " + std::to_string(c.framesIn) + ",\n";
  j += "  \"framesOut\": " + std::to_string(c.framesOut) + ",\n";
  j += "  \"framesDropped\": " + std::to_string(c.framesDropped) + ",\n";
  j += "  \"bytes\": " + std::to_string(c.bytes) + ",\n";
  j += "  \"averageKbps\": " + Number(AverageKbps(r)) + ",\n";
  j += "  \"encodeFps\": " + Number(EncodeFps(r)) + ",\n";
  j += "  \"seconds\": " + Number(r.seconds) + ",\n";
  j += "  \"inputSeconds\": " + Number(r.inputSeconds) + ",\n";
  j += "  \"encoderSeconds\": " + Number(c.encoderSeconds) + ",\n";
  j += std::string("  \"pacedBy\": ") + (PacedByInput(r) ? "\"input\"" : "\"encoder\"") + ",\n";
  // The largest of the frames' delays, in pictures.
  j += "  \"delayPictures\": " + std::to_string(c.maxDelay) + ",\n";
  j += "  \"keyFrames\": " + std::to_string(KeyFrames(c)) + ",\n";
  // --bitrate-at as made: the rates the library holds from each frame on.
  j += "  \"rateChanges\": [";
  for (size_t i = 0; i < c.rateChanges.size(); ++i) {
    const AppliedRate& a = c.rateChanges[i];
    j += std::string(i ? ", " : "") + "{\"frame\": " + std::to_string(a.asked.frame) +
         ", \"askedKbps\": " + std::to_string(a.asked.kbps) +
         ", \"targetKbps\": " + std::to_string(a.targetKbps) + ", \"maxKbps\": " + std::to_string(a.maxKbps) +
         "}";
  }
  j += "],\n";
  // Where a bad or unreadable frame ended the input: the frames before it
  // are the ones kept.
  j += "  \"inputError\": " +
       (r.inputErrorFrame < 0 ? std::string("null")
                              : "{\"frame\": " + std::to_string(r.inputErrorFrame) +
                                    ", \"reason\": " + JsonString(r.inputError) + "}") +
       ",\n";
  j += "  \"timeStampUnit\": \"100ns\",\n";
  // The settings in force: read back from the library after the commit.
  j += "  \"settings\": {";
  for (size_t i = 0; i < r.settings.size(); ++i)
    j += std::string(i ? ", " : "") + JsonString(r.settings[i].row->fieldName) + ": " +
         std::to_string(r.settings[i].value);
  j += "},\n";
  // What the stream itself says, from its sequence header.
  const SequenceFacts& s = c.stream;
  j += "  \"stream\": {\"profileIdc\": " + std::to_string(s.profileIdc) +
       ", \"profile\": " + JsonString(s.profileIdc ? ProfileName(s) : "") +
       ", \"levelIdc\": " + std::to_string(s.levelIdc) +
       ", \"level\": " + JsonString(s.profileIdc ? LevelText(s.levelIdc) : "") + "},\n";
  j += "  \"frames\": [";
  for (size_t i = 0; i < c.delivered.size(); ++i) {
    const DeliveredFrame& f = c.delivered[i];
    j += std::string(i ? ",\n    " : "\n    ") + "{\"size\": " + std::to_string(f.size) +
         ", \"timeStamp\": " + std::to_string(f.timeStamp) +
         ", \"userValue\": " + std::to_string(f.userValue) + ", \"idr\": " + (f.idr ? "true" : "false") +
         ", \"delay\": " + std::to_string(f.delay) + "}";
  }
  j += c.delivered.empty() ? "]\n" : "\n  ]\n";
  j += "}\n";
  return j;
}

}  // namespace kestrel_encode

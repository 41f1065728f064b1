// kestrel-encode: a host program that uses the Kestrel library the way a
// capture application does, loaded at run time and driven only through
// CKestrel.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "byte_input.h"
#include "encode_session.h"
#include "library_loader.h"
#include "options.h"
#include "output_sink.h"
#include "raw_reader.h"
#include "report.h"
#include "test_pattern.h"
#include "y4m_reader.h"

namespace {

enum ExitCode { kSuccess = 0, kEncodingFailure = 1, kUsageError = 2 };

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  interrupted = 1;
}

// Ctrl-C or a kill ends the run between frames, so the temporary output is
// removed instead of left behind.
void CatchInterrupts() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

int Fail(int code, const std::string& message) {
  fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
  return code;
}

// Picks the source from the options; a null result is a usage error with
// *error set.
std::unique_ptr<FrameSource> OpenSource(const Options& o, std::string* error) {
  const bool sizeGiven = o.width > 0, fpsGiven = o.fps > 0;
  SourceFormat format;
  format.layout = o.layout;
  format.frameRate = fpsGiven ? static_cast<int32_t>(std::lround(o.fps * 100)) : 3000;
  if (o.input.empty()) {
    format.width = sizeGiven ? o.width : 1280;
    format.height = sizeGiven ? o.height : 720;
    // Ten seconds unless told otherwise.
    format.frameCount = o.frames >= 0 ? o.frames : (static_cast<int64_t>(format.frameRate) * 10 + 50) / 100;
    if (format.width % 2 || (format.layout == PixelLayout::kNv12 && format.height % 2)) {
      *error = "the pattern needs an even width (and, in NV12, an even height)";
      return nullptr;
    }
    return std::unique_ptr<FrameSource>(new TestPattern(format));
  }
  std::unique_ptr<ByteInput> input(new ByteInput);
  if (!input->Open(o.input, error)) return nullptr;
  uint8_t magic[9];
  if (input->Peek(magic, sizeof magic) == sizeof magic && memcmp(magic, "YUV4MPEG2", sizeof magic) == 0) {
    if (sizeGiven || fpsGiven || o.layoutGiven) {
      *error = "--size, --fps and --format are for raw input; a Y4M stream gives them in its header";
      return nullptr;
    }
    std::string why;
    std::unique_ptr<Y4mReader> reader = Y4mReader::Open(std::move(input), &why);
    if (!reader) *error = o.input + ": " + why;
    return reader;
  }
  if (!sizeGiven || !fpsGiven) {
    *error = o.input + ": not a Y4M stream; raw input needs --size WxH and --fps F";
    return nullptr;
  }
  if (o.width % 2 || (format.layout == PixelLayout::kNv12 && o.height % 2)) {
    *error = "--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
             ": odd sizes have no whole chroma samples in this layout";
    return nullptr;
  }
  format.width = o.width;
  format.height = o.height;
  return std::unique_ptr<FrameSource>(new RawReader(std::move(input), format));
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseCommandLine(argc, argv, &options)) {
    case ParseOutcome::kExitSuccess:
      return kSuccess;
    case ParseOutcome::kUsageError:
      return kUsageError;
    case ParseOutcome::kRun:
      break;
  }
  // A reader that goes away shows up as a failed write, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  CatchInterrupts();
  if (options.output == "-" && isatty(1))
    return Fail(kUsageError, "will not write H.264 to a terminal; give -o FILE or redirect standard output");

  std::string error;
  OutputSink sink;
  // First of all: the stream must own standard output before the library can
  // print anything to it.
  if (!sink.Open(options.output, &error)) return Fail(kUsageError, error);

  std::unique_ptr<FrameSource> source = OpenSource(options, &error);
  if (!source) return Fail(kUsageError, error);
  SourceFormat format = source->Format();
  if (options.frames >= 0 && (format.frameCount < 0 || format.frameCount > options.frames))
    format.frameCount = options.frames;

  KestrelLibrary library;
  if (!library.Load(options.library, &error))
    return Fail(kEncodingFailure, "cannot load the library: " + error);

  EncodeSession session(library, sink);
  switch (session.Open(format, options, &error)) {
    case StepResult::kOk:
      break;
    case StepResult::kRefused:
      return Fail(kUsageError, error);
    case StepResult::kFailed:
      return Fail(kEncodingFailure, error);
  }

  RunReport report;
  report.input = options.input.empty() ? "pattern" : options.input;
  report.output = options.output;
  report.library = library.Path();
  report.format = format;
  report.settings = session.EffectiveSettings();

  ProgressLine progress(!options.quiet && isatty(2));
  std::vector<uint8_t> frame(HostFrameBytes(format), 0);
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  for (int64_t n = 0; options.frames < 0 || n < options.frames; ++n) {
    if (interrupted) {
      error = "interrupted";
      failed = true;
      break;
    }
    ReadStatus status = source->Next(frame.data(), &error);
    if (status == ReadStatus::kEnd) break;
    if (status == ReadStatus::kError || session.Submit(frame.data(), n, &error) != StepResult::kOk) {
      failed = true;
      break;
    }
    progress.Update(session.Counters(), format.frameCount, format.frameRate, Since(start));
  }
  if (!failed && session.Drain(&error) != StepResult::kOk) failed = true;
  report.seconds = Since(start);
  progress.Clear();
  session.Close();
  report.counters = session.Counters();

  if (failed) return Fail(kEncodingFailure, error);
  const RunCounters& c = report.counters;
  if (c.framesDropped > 0 || c.framesOut != c.framesIn) {
    return Fail(kEncodingFailure, std::to_string(c.framesOut) + " of " +
                                      std::to_string(c.framesIn + c.framesDropped) + " frames came back (" +
                                      std::to_string(c.framesDropped) + " refused by the encoder)");
  }
  if (c.framesIn == 0) return Fail(kEncodingFailure, "the input holds no frame");
  if (!sink.Commit(&error)) return Fail(kEncodingFailure, error);
  fputs(SummaryText(report).c_str(), stderr);
  if (!options.statsJson.empty() && !WriteFileAtomically(options.statsJson, StatsJson(report), &error))
    return Fail(kEncodingFailure, "statistics: " + error);
  return kSuccess;
}

// kestrel-encode: a host program that uses the Kestrel library the way a
// capture application does, loaded at run time and driven only through
// CKestrel.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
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
#include "stream_writer.h"
#include "test_pattern.h"
#include "versions.h"
#include "y4m_reader.h"

namespace {

enum ExitCode { kSuccess = 0, kEncodingFailure = 1, kUsageError = 2 };

volatile sig_atomic_t stopRequested = 0;

// The first Ctrl-C or SIGTERM ends the recording cleanly: reading stops,
// the encoder is drained and the output closed as a finished file. A
// second one means now.
void OnStopSignal(int signal) {
  if (stopRequested) {
    static const char kMessage[] = "kestrel-encode: aborted\n";
    ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    _exit(128 + signal);
  }
  stopRequested = signal;
}

void CatchStopSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read that waits for a stalled producer must return.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  ByteInput::StopOnSignal(&stopRequested);
}

int Fail(int code, const std::string& message) {
  fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
  return code;
}

void Note(const std::string& message) {
  fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
}

// Picks the source from the options; a null result is a usage error with
// *error set. *identity is the input file, which no output may be.
std::unique_ptr<FrameSource> OpenSource(const Options& o, FileIdentity* identity, std::string* error) {
  const bool sizeGiven = o.width > 0, fpsGiven = o.fpsNum > 0;
  SourceFormat format;
  format.layout = o.layout;
  format.rateNum = fpsGiven ? o.fpsNum : 30;
  format.rateDen = fpsGiven ? o.fpsDen : 1;
  format.frameRate = FrameRateTimes100(format.rateNum, format.rateDen);
  if (o.input.empty()) {
    format.width = sizeGiven ? o.width : 1280;
    format.height = sizeGiven ? o.height : 720;
    // Ten seconds unless told otherwise.
    format.frameCount =
        o.frames >= 0 ? o.frames : (format.rateNum * 10 + format.rateDen / 2) / format.rateDen;
    if (format.width % 2 || (format.layout == PixelLayout::kNv12 && format.height % 2)) {
      *error = "the pattern needs an even width (and, in NV12, an even height)";
      return nullptr;
    }
    return std::unique_ptr<FrameSource>(new TestPattern(format));
  }
  std::unique_ptr<ByteInput> input(new ByteInput);
  if (!input->Open(o.input, error)) return nullptr;
  *identity = IdentityOf(input->Descriptor(), o.input == "-" ? "the input (standard input)" : "the input");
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

// A Y4M header that says the source is interlaced decides the coding unless
// --interlace does; false (a usage error) when it cannot be decided.
bool FollowSourceInterlace(const SourceFormat& format, Options* options, std::string* error) {
  if (format.interlace == 'p') return true;
  const char* says = format.interlace == 't'   ? "It (top field first)"
                     : format.interlace == 'b' ? "Ib (bottom field first)"
                     : format.interlace == 'm' ? "Im (mixed progressive and interlaced)"
                                               : "I? (interlacing unknown)";
  for (const PropertyRequest& p : options->properties) {
    if (!SameKey(p.option->key, H264PropPicCodingMode)) continue;
    Note(std::string("the Y4M header says ") + says + "; coding as --interlace " + p.text + " says");
    return true;
  }
  if (format.interlace == 'm' || format.interlace == '?') {
    *error = std::string("the Y4M header says ") + says +
             "; say how to code it with --interlace progressive, tff or bff";
    return false;
  }
  const bool top = format.interlace == 't';
  Note(std::string("the Y4M header says ") + says + ": coding fields, " + (top ? "top" : "bottom") +
       " field first (--interlace progressive codes whole frames)");
  options->properties.push_back({OptionForKey(H264PropPicCodingMode), top ? "tff" : "bff",
                                 top ? H264PicCodingFieldTFF : H264PicCodingFieldBFF});
  return true;
}

void ReportChanges(const std::vector<SettingChange>& changes) {
  for (const SettingChange& c : changes) {
    const std::string what =
        c.before.option.empty() ? c.before.name : c.before.option + " (" + c.before.name + ")";
    Note("the library changed " + what + " from " + std::to_string(c.before.value) + " to " +
         std::to_string(c.after));
  }
}

// The profile and level asked for are bounds and rules for the library; say
// where the stream's own sequence header differs.
void ReportStreamDifferences(const Options& options, const SequenceFacts& stream) {
  if (!stream.profileIdc) return;
  for (const PropertyRequest& p : options.properties) {
    if (SameKey(p.option->key, H264PropLevel) && p.value != stream.levelIdc)
      Note("the stream says level " + LevelText(stream.levelIdc) + " (--level " + p.text + " asked)");
    if (SameKey(p.option->key, H264PropProfile) && p.value != H264ProfileUnrestricted &&
        p.value != stream.profileIdc)
      Note(std::string("the stream says ") + ProfileName(stream) + " profile (--profile " + p.text +
           " asked)");
  }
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
  if (options.showVersion) {
    const std::string text = VersionText(options);
    fputs(text.c_str(), stdout);
    return kSuccess;
  }
  // A reader that goes away shows up as a failed write, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  CatchStopSignals();
  if (options.output == "-" && isatty(1))
    return Fail(kUsageError, "will not write video to a terminal; give -o FILE or redirect standard output");
  if (options.statsJson == "-")
    return Fail(kUsageError, "--stats-json: the statistics need a file of their own");

  std::string error;
  FileIdentity inputIdentity;
  std::unique_ptr<FrameSource> source = OpenSource(options, &inputIdentity, &error);
  if (!source) return Fail(kUsageError, error);
  SourceFormat format = source->Format();
  if (options.frames >= 0 && (format.frameCount < 0 || format.frameCount > options.frames))
    format.frameCount = options.frames;
  if (!FollowSourceInterlace(format, &options, &error)) return Fail(kUsageError, error);

  // Every output is opened before anything is encoded, so a bad path costs
  // nothing; standard output must be the stream's before the library can
  // print to it.
  OutputSink sink;
  if (!sink.Open(options.output, options.overwrite, {inputIdentity}, &error)) return Fail(kUsageError, error);
  OutputSink statsSink;
  if (!options.statsJson.empty()) {
    FileIdentity video = sink.Identity();
    video.name = options.output == "-" ? "standard output" : "the output";
    if (!statsSink.Open(options.statsJson, options.overwrite, {inputIdentity, video}, &error))
      return Fail(kUsageError, "--stats-json " + error);
  }

  KestrelLibrary library;
  if (!library.Load(options.library, &error))
    return Fail(kEncodingFailure, "cannot load the library: " + error);

  EncodeSession session(library);
  switch (session.Open(format, options, &error)) {
    case StepResult::kOk:
      break;
    case StepResult::kRefused:
      return Fail(kUsageError, error);
    case StepResult::kFailed:
      return Fail(kEncodingFailure, error);
  }
  ReportChanges(session.Changes());

  StreamInfo info;
  info.width = format.width;
  info.height = format.height;
  info.rateNum = format.rateNum;
  info.rateDen = format.rateDen;
  info.aspectWidth = session.Effective(H264PropAspectWidth, 0);
  info.aspectHeight = session.Effective(H264PropAspectHeight, 0);
  info.fieldOrder = session.Effective(H264PropPicCodingMode, 0);
  std::unique_ptr<StreamWriter> writer = MakeStreamWriter(options.container, info, sink, &error);
  if (!writer) return Fail(kEncodingFailure, error);
  session.Attach(writer.get());

  RunReport report;
  report.input = options.input.empty() ? "pattern" : options.input;
  report.output = options.output;
  report.library = library.Path();
  report.format = format;
  report.container = ContainerWord(options.container);
  report.settings = session.EffectiveSettings();

  ProgressLine progress(!options.quiet && isatty(2));
  std::vector<uint8_t> frame(HostFrameBytes(format), 0);
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  std::string warning;
  for (int64_t n = 0; options.frames < 0 || n < options.frames; ++n) {
    if (stopRequested) break;
    const ReadStatus status = source->Next(frame.data(), &error);
    if (status == ReadStatus::kEnd) break;
    if (status == ReadStatus::kCut) {
      // A frame cut short by the stop is no news; one cut by the input is.
      if (!stopRequested) warning = error;
      break;
    }
    if (status == ReadStatus::kError || session.Submit(frame.data(), n, &error) != StepResult::kOk) {
      failed = true;
      break;
    }
    progress.Update(session.Counters(), format.frameCount, format.frameRate, Since(start));
  }
  report.interrupted = stopRequested != 0;
  progress.Clear();
  if (report.interrupted)
    Note(std::string("stopped by ") + strsignal(stopRequested) + "; finishing the file");
  if (!warning.empty()) Note("warning: " + warning);
  if (!failed && session.Drain(&error) != StepResult::kOk) failed = true;
  report.seconds = Since(start);
  // Whatever went wrong, what was recorded is closed as a playable file.
  std::string closing, sinkError;
  bool closed = writer->Finish(&closing);
  session.Close();
  if (!sink.Close(&sinkError) && closed) {
    closed = false;
    closing = sinkError;
  }
  report.counters = session.Counters();
  const RunCounters& c = report.counters;
  if (c.framesOut > 0 && !options.statsJson.empty()) {
    const std::string json = StatsJson(report);
    std::string why;
    if (!statsSink.Write(reinterpret_cast<const uint8_t*>(json.data()), json.size()) ||
        !statsSink.Close(&why))
      return Fail(kEncodingFailure, "statistics: " + (why.empty() ? statsSink.WriteError() : why));
  }

  if (failed) return Fail(kEncodingFailure, error);
  if (!closed) return Fail(kEncodingFailure, closing);
  if (c.framesDropped > 0 || c.framesOut != c.framesIn) {
    return Fail(kEncodingFailure, std::to_string(c.framesOut) + " of " +
                                      std::to_string(c.framesIn + c.framesDropped) + " frames came back (" +
                                      std::to_string(c.framesDropped) + " refused by the encoder)");
  }
  if (c.framesIn == 0)
    return Fail(kEncodingFailure,
                report.interrupted ? "stopped before the first frame" : "the input holds no frame");
  ReportStreamDifferences(options, c.stream);
  fputs(SummaryText(report).c_str(), stderr);
  return kSuccess;
}

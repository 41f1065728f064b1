// kestrel-encode: a host program that uses the Kestrel library the way a
// capture application does, loaded at run time and driven only through
// CKestrel.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/library_loader.h"
#include "config/format_limits.h"
#include "tools/kestrel-encode/byte_input.h"
#include "tools/kestrel-encode/encode_session.h"
#include "tools/kestrel-encode/options.h"
#include "tools/kestrel-encode/output_sink.h"
#include "tools/kestrel-encode/raw_reader.h"
#include "tools/kestrel-encode/report.h"
#include "tools/kestrel-encode/stream_writer.h"
#include "tools/kestrel-encode/test_pattern.h"
#include "tools/kestrel-encode/versions.h"
#include "tools/kestrel-encode/y4m_reader.h"

namespace kestrel_encode {
namespace {

// Anything turned down while the input, options or outputs are being checked exits as a usage
// error. A library that will not load, an encoder or writer that fails, and a recording that comes
// out empty or incomplete exit as an encoding failure.
enum ExitCode { kSuccess = 0, kEncodingFailure = 1, kUsageError = 2 };

// Holds the number of the signal, not just a flag, because Finish names it in its message. This is
// the type the language lets a handler write while the main flow reads it.
volatile sig_atomic_t stopRequested = 0;
int wakePipe[2] = {-1, -1};  // the handler writes, a wait for input reads

// The first Ctrl-C or SIGTERM ends the recording cleanly: reading stops,
// the encoder is drained and the output closed as a finished file. A
// second one means now.
void OnStopSignal(int signal) {
  // The first signal left its number here, so a nonzero value means a second one. Just write and
  // _exit follow, as both may be called inside a handler; no destructor runs and the output stays
  // unfinished. The exit status follows the shell's habit: SIGINT is 2, so it gives 130.
  if (stopRequested) {
    static const char kMessage[] = "kestrel-encode: aborted\n";
    ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    _exit(128 + signal);
  }
  stopRequested = signal;
  // A signal can land after stopRequested was checked but before a wait begins. The byte then
  // already sits in the pipe, so a wait that watches the read end returns at once. The pipe does
  // not block, so the handler cannot hang here.
  if (wakePipe[1] >= 0) {
    ssize_t ignored = write(wakePipe[1], "", 1);
    (void)ignored;
  }
}

// The pipe is made before the handlers are installed, so OnStopSignal finds both ends either open
// or -1. ByteInput then gets the same flag and the read end, which lets a blocked read notice the
// stop.
void CatchStopSignals() {
  // Without the pipe a stop still ends a wait that the signal interrupts.
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read that waits for a stalled producer must return.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  ByteInput::StopOnSignal(&stopRequested, wakePipe[0]);
}

int Fail(int code, const std::string& message) {
  fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
  return code;
}

// Seconds on the steady clock, so a change of the system's time during a long recording does not
// distort the report.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How the reading ended.
enum class InputEnd { kEnd, kStopped, kCut, kInputError, kEncoderError };

// One encode, from the command line to the closed output, in the order the
// steps run.
class Run {
 public:
  explicit Run(const Options& options) : options(options) {}
  int Execute();

 private:
  void Note(const std::string& message) const {
    if (!options.quiet) fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
  }
  int OpenSource();
  std::unique_ptr<FrameSource> MakeSource(std::string* error);
  bool FollowSourceInterlace(std::string* error);
  void FollowSourceRange();
  int OpenOutputs();
  int OpenEncoder();
  InputEnd EncodeAll();
  int Finish(InputEnd end);
  void ReportChanges() const;
  void ReportStreamDifferences() const;
  void ReportSchedule() const;

  // A copy, because FollowSourceInterlace adds to its properties after the command line has been
  // read.
  Options options;
  // The message of the step that went wrong. It also carries the reason from EncodeAll to Finish,
  // so the steps in Finish write to strings of their own and leave it alone.
  std::string error;
  // Stays at its default for the pattern. For a file or standard input it is handed to both sinks
  // when they open, so that an output is not laid over the input.
  FileIdentity inputIdentity;
  std::unique_ptr<FrameSource> source;
  // What the source declares, with the frame count lowered to --frames where that is smaller. A
  // negative count means the length is not known.
  SourceFormat format;
  OutputSink sink;
  OutputSink statsSink;
  // Declared before the session, so it is destroyed after it: its destructor unloads the code that
  // the session calls.
  KestrelLibrary library;
  std::unique_ptr<EncodeSession> session;
  std::unique_ptr<StreamWriter> writer;
  RunReport report;
};

// Picks the source from the options; null (a usage error) with error set.
std::unique_ptr<FrameSource> Run::MakeSource(std::string* why) {
  const Options& o = options;
  // The parsers of --size and --fps accept positive values alone, so a value above zero means the
  // option was given.
  const bool sizeGiven = o.width > 0, fpsGiven = o.fpsNum > 0;
  SourceFormat f;
  f.layout = o.layout;
  f.rateNum = fpsGiven ? o.fpsNum : 30;
  f.rateDen = fpsGiven ? o.fpsDen : 1;
  f.frameRate = FrameRateTimes100(f.rateNum, f.rateDen);
  // Adding half the denominator rounds the ten seconds to the nearest frame: at 30000/1001 the sum
  // is (300000 + 500) / 1001, which is 300 frames.
  if (o.pattern) {
    f.width = sizeGiven ? o.width : 1280;
    f.height = sizeGiven ? o.height : 720;
    // Ten seconds unless told otherwise.
    f.frameCount = o.frames >= 0 ? o.frames : (f.rateNum * 10 + f.rateDen / 2) / f.rateDen;
    return std::unique_ptr<FrameSource>(new TestPattern(f));
  }
  if (o.input.empty()) {
    // Never the pattern in place of what was piped in.
    *why = isatty(0) ? "no input: give -i FILE, -i - for standard input, or --pattern for the test pattern"
                     : "no input given, and standard input is not a terminal: give -i - to encode what comes "
                       "in on it, or --pattern for the test pattern";
    return nullptr;
  }
  std::unique_ptr<ByteInput> input(new ByteInput);
  if (!input->Open(o.input, why)) return nullptr;
  // Taken here because the input is moved into a reader further down, and the descriptor is out of
  // reach after that.
  inputIdentity =
      IdentityOf(input->Descriptor(), o.input == "-" ? "the input (standard input)" : "the input");
  uint8_t magic[9];
  // The signature is compared without a terminator. An input shorter than nine bytes fails the
  // length test and is treated as raw. Looking ahead rather than reading leaves these bytes for
  // whichever reader takes over.
  if (input->Peek(magic, sizeof magic) == sizeof magic && memcmp(magic, "YUV4MPEG2", sizeof magic) == 0) {
    // The layout has a default value, so the value alone cannot show whether it was typed;
    // layoutGiven does. Options that compete with the header are refused rather than silently
    // ignored.
    if (sizeGiven || fpsGiven || o.layoutGiven) {
      *why = "--size, --fps and --format are for raw input; a Y4M stream gives them in its header";
      return nullptr;
    }
    std::unique_ptr<Y4mReader> reader = Y4mReader::Open(std::move(input), why);
    if (!reader) *why = o.input + ": " + *why;
    return reader;
  }
  if (!sizeGiven || !fpsGiven) {
    *why = o.input + ": not a Y4M stream; raw input needs --size WxH and --fps F";
    return nullptr;
  }
  f.width = o.width;
  f.height = o.height;
  return std::unique_ptr<FrameSource>(new RawReader(std::move(input), f));
}

int Run::OpenSource() {
  source = MakeSource(&error);
  if (!source) return Fail(kUsageError, error);
  format = source->Format();
  if (options.frames >= 0 && (format.frameCount < 0 || format.frameCount > options.frames))
    format.frameCount = options.frames;
  const std::string size = std::to_string(format.width) + "x" + std::to_string(format.height);
  FrameFormat asked{static_cast<int32_t>(format.layout), format.width, format.height, 0, 0, format.frameRate};
  if (!FormatWithinLimits(asked)) return Fail(kUsageError, size + ": the library takes " + kFormatLimitsText);
  if (const char* problem = FormatShapeProblem(format.width, format.height, false))
    return Fail(kUsageError, size + ": " + problem);
  FollowSourceRange();
  return FollowSourceInterlace(&error) ? kSuccess : Fail(kUsageError, error);
}

// A Y4M header that says the source is interlaced decides the coding unless
// --interlace does; false (a usage error) when it cannot be decided.
bool Run::FollowSourceInterlace(std::string* why) {
  if (format.interlace == 'p') return true;
  const char* says = format.interlace == 't'   ? "It (top field first)"
                     : format.interlace == 'b' ? "Ib (bottom field first)"
                     : format.interlace == 'm' ? "Im (mixed progressive and interlaced)"
                                               : "I? (interlacing unknown)";
  const PropertyRow* coding = FindProperty(&H264PropPicCodingMode);
  const PropertyOption* option = coding ? OptionOf(*coding) : nullptr;
  if (!option) return true;
  const std::string name = option->names[0];
  if (const PropertyRequest* asked = RequestFor(options, *coding)) {
    Note(std::string("the Y4M header says ") + says + "; coding as " + asked->name + " " + asked->text +
         " says");
    return true;
  }
  if (format.interlace == 'm' || format.interlace == '?') {
    *why = std::string("the Y4M header says ") + says + "; say how to code it with " + name + " " +
           coding->accepted;
    return false;
  }
  const bool top = format.interlace == 't';
  const int32_t value = top ? H264PicCodingFieldTFF : H264PicCodingFieldBFF;
  Note(std::string("the Y4M header says ") + says + ": coding fields, " + (top ? "top" : "bottom") +
       " field first (" + name + " " + ValueText(*coding, H264PicCodingProgressive) + " codes whole frames)");
  options.properties.push_back({coding, name, ValueText(*coding, value), value});
  return true;
}

// A Y4M header's XCOLORRANGE says what the stream says unless --range does
// (auto, x264's word for "as the input", leaves it to the header). The
// samples go in as they are, so a --range against the header is warned of.
void Run::FollowSourceRange() {
  if (format.range == SampleRange::kUnknown) return;
  const PropertyRow* range = FindProperty(&H264PropColourRange);
  const PropertyOption* option = range ? OptionOf(*range) : nullptr;
  if (!option) return;
  const bool full = format.range == SampleRange::kFull;
  const int32_t value = full ? H264ColourRangeFull : H264ColourRangeLimited;
  const PropertyRequest* asked = RequestFor(options, *range);
  if (!asked || asked->value == H264ColourRangeUnspecified) {
    std::erase_if(options.properties, [range](const PropertyRequest& p) { return p.row == range; });
    options.properties.push_back({range, option->names[0], ValueText(*range, value), value});
    return;
  }
  if (asked->value == value) return;
  Note(std::string("warning: the Y4M header says XCOLORRANGE=") + (full ? "FULL" : "LIMITED") +
       "; the stream says " + (full ? "limited" : "full") + " range as " + asked->name + " " + asked->text +
       " asks, and the samples are not converted: " +
       (full ? "blacks and whites beyond 16 to 235 will be clipped" : "the picture will look washed out"));
}

// Every output is opened before anything is encoded, so a bad path costs
// nothing; standard output must be the stream's before the library can
// print to it.
int Run::OpenOutputs() {
  if (options.output == "-" && isatty(1))
    return Fail(kUsageError, "will not write video to a terminal; give -o FILE or redirect standard output");
  // Refused even when the video goes to a file, so that the meaning of '-' does not depend on
  // another option.
  if (options.statsJson == "-")
    return Fail(kUsageError, "--stats-json: the statistics need a file of their own");
  if (!sink.Open(options.output, options.overwrite, {inputIdentity}, &error)) return Fail(kUsageError, error);
  if (!options.statsJson.empty()) {
    // The video's identity can be asked for once its sink is open, hence this order. The
    // statistics are then opened against both the input and the video, and the name set here is
    // for the message if they clash.
    FileIdentity video = sink.Identity();
    video.name = options.output == "-" ? "standard output" : "the output";
    if (!statsSink.Open(options.statsJson, options.overwrite, {inputIdentity, video}, &error))
      return Fail(kUsageError, "--stats-json " + error);
  }
  // After the checks that keep the input and the statistics safe, whose
  // messages matter more; the file just made goes again.
  const char* foreign = options.containerGiven ? nullptr : ForeignExtension(options.output);
  if (foreign)
    return Fail(kUsageError, options.output + ": ." + foreign +
                                 " is not written here; name the output .mp4, .mov, .mkv, .ts or .h264, or "
                                 "give --container");
  return kSuccess;
}

int Run::OpenEncoder() {
  if (!library.Load(options.library, &error))
    return Fail(kEncodingFailure, "cannot load the library: " + error);
  session.reset(new EncodeSession(library));
  switch (session->Open(format, options, &error)) {
    case StepResult::kOk:
      break;
    case StepResult::kRefused:
      return Fail(kUsageError, error);
    case StepResult::kFailed:
      return Fail(kEncodingFailure, error);
  }
  ReportChanges();
  StreamInfo info;
  info.width = format.width;
  info.height = format.height;
  info.rateNum = format.rateNum;
  info.rateDen = format.rateDen;
  const std::vector<const PropertyRow*> ratio = RatioRows();
  if (ratio.size() == 2) {
    info.aspectWidth = session->Effective(*ratio[0], 0);
    info.aspectHeight = session->Effective(*ratio[1], 0);
  }
  if (const PropertyRow* coding = FindProperty(&H264PropPicCodingMode))
    info.fieldOrder = session->Effective(*coding, 0);
  const struct {
    const GUID* key;
    int* field;
  } colour[] = {{&H264PropColourRange, &info.colourRange},
                {&H264PropColourPrimaries, &info.colourPrimaries},
                {&H264PropTransferCharacteristics, &info.transferCharacteristics},
                {&H264PropMatrixCoefficients, &info.matrixCoefficients}};
  for (const auto& c : colour)
    if (const PropertyRow* row = FindProperty(c.key)) *c.field = session->Effective(*row, *c.field);
  writer = MakeStreamWriter(options.container, info, sink, &error);
  if (!writer) return Fail(kEncodingFailure, error);
  session->Attach(writer.get());
  return kSuccess;
}

// Reads and submits frame after frame until the input ends, a stop is asked
// for, or something fails; *error says why.
InputEnd Run::EncodeAll() {
  ProgressLine progress(!options.quiet && isatty(2));
  std::vector<uint8_t> frame(HostFrameBytes(format), 0);
  const auto start = std::chrono::steady_clock::now();
  InputEnd end = InputEnd::kEnd;
  // A negative limit means no limit. The index counts from 0 and is also the number that Submit
  // and the error messages use.
  for (int64_t n = 0; options.frames < 0 || n < options.frames; ++n) {
    if (stopRequested) break;
    const auto reading = std::chrono::steady_clock::now();
    const ReadStatus status = source->Next(frame.data(), &error);
    // Counted before the status is looked at, so the time spent waiting for a read that fails or
    // ends is included too.
    report.inputSeconds += Since(reading);
    if (status == ReadStatus::kEnd) break;
    if (status == ReadStatus::kCut) {
      // A frame cut short by the stop is no news; one cut by the input is.
      end = stopRequested ? InputEnd::kStopped : InputEnd::kCut;
      break;
    }
    if (status == ReadStatus::kError) {
      // The report gets the number and the bare reason separately, so both are saved before the
      // frame number is put in front of the message.
      report.inputErrorFrame = n;
      report.inputError = error;
      error = "frame " + std::to_string(n) + ": " + error;
      end = InputEnd::kInputError;
      break;
    }
    if (session->Submit(frame.data(), n, &error) != StepResult::kOk) {
      end = InputEnd::kEncoderError;
      break;
    }
    progress.Update(session->Counters(), format.frameCount, format.frameRate, Since(start));
  }
  // A stop seen between frames, or one that made the source answer kEnd, has left end at kEnd
  // until here. An input or encoder error keeps its own kind, so a stop does not hide it.
  if (stopRequested && end == InputEnd::kEnd) end = InputEnd::kStopped;
  progress.Clear();
  report.seconds = Since(start);
  return end;
}

// Whatever went wrong, every frame taken is drained and what was recorded
// is closed as a playable file.
int Run::Finish(InputEnd end) {
  const auto start = std::chrono::steady_clock::now();
  report.interrupted = stopRequested != 0;
  if (report.interrupted)
    Note(std::string("stopped by ") + strsignal(stopRequested) + "; finishing the file");
  if (end == InputEnd::kCut) Note("warning: " + error);
  const bool failed = end == InputEnd::kInputError || end == InputEnd::kEncoderError;
  std::string drainError;
  const bool drained = session->OutputFailed() || session->Drain(&drainError) == StepResult::kOk;
  std::string closing, sinkError;
  bool closed = writer->Finish(&closing);
  session->Close();
  if (!sink.Close(&sinkError) && closed) {
    closed = false;
    closing = sinkError;
  }
  report.seconds += Since(start);
  report.input = options.pattern ? "pattern" : options.input;
  report.output = options.output;
  report.library = library.Path();
  report.format = format;
  report.container = ContainerWord(options.container);
  report.settings = session->EffectiveSettings();
  report.counters = session->Counters();
  const RunCounters& c = report.counters;
  if (c.framesOut > 0 && !options.statsJson.empty()) {
    const std::string json = StatsJson(report);
    std::string why;
    if (!statsSink.Write(reinterpret_cast<const uint8_t*>(json.data()), json.size()) ||
        !statsSink.Close(&why))
      return Fail(kEncodingFailure, "statistics: " + (why.empty() ? statsSink.WriteError() : why));
  }
  const std::string kept = std::to_string(c.framesOut) + " frame" + (c.framesOut == 1 ? "" : "s");
  if (end == InputEnd::kInputError && drained && closed)
    return Fail(kEncodingFailure, error + "; the input ends there, and the " + kept + " before it are in " +
                                      (options.output == "-" ? "standard output" : options.output));
  if (failed) return Fail(kEncodingFailure, error);
  if (!drained) return Fail(kEncodingFailure, drainError);
  if (!closed) return Fail(kEncodingFailure, closing);
  if (c.framesDropped > 0 || c.framesOut != c.framesIn)
    return Fail(kEncodingFailure, std::to_string(c.framesOut) + " of " +
                                      std::to_string(c.framesIn + c.framesDropped) + " frames came back (" +
                                      std::to_string(c.framesDropped) + " refused by the encoder)");
  if (c.framesIn == 0)
    return Fail(kEncodingFailure,
                report.interrupted ? "stopped before the first frame" : "the input holds no frame");
  ReportStreamDifferences();
  ReportSchedule();
  if (!options.quiet) fputs(SummaryText(report).c_str(), stderr);
  return kSuccess;
}

void Run::ReportChanges() const {
  for (const SettingChange& c : session->Changes()) {
    const PropertyRow& row = *c.before.row;
    // The option's first name is what the user can type to change the setting; a row without an
    // option is known by its field name alone.
    const PropertyOption* option = OptionOf(row);
    const std::string what = option ? option->names[0] + " (" + row.fieldName + ")" : row.fieldName;
    Note("the library changed " + what + " from " + ValueText(row, c.before.value) + " to " +
         ValueText(row, c.after));
  }
}

// Where the stream's own sequence header differs from what was asked: the
// encoder raises a level the picture, rate or references need more than.
void Run::ReportStreamDifferences() const {
  const SequenceFacts& stream = report.counters.stream;
  // A zero profile means that no sequence header was seen, so there is nothing to compare.
  if (!stream.profileIdc) return;
  for (const PropertyRequest& p : options.properties) {
    const PropertyRow& row = *p.row;
    // The loop walks what was requested, so a level left untyped draws no note. If 31 was asked
    // for and the stream says 40, the encoder raised it; if the default was typed, nothing was
    // overruled and the wording says so.
    if (row.inStream == StreamFact::kLevelIdc && p.value != stream.levelIdc) {
      if (p.value == row.defaultValue)
        Note("the stream says level " + LevelText(stream.levelIdc) + ": " + p.name + " " + p.text +
             ", the default, leaves the level to the encoder");
      else
        Note("the encoder raised the level from " + LevelText(p.value) + " (" + p.name + " " + p.text +
             ") to " + LevelText(stream.levelIdc) +
             ": the picture, rate or reference frames need more than " + LevelText(p.value) + " allows");
    }
    if (row.inStream == StreamFact::kProfileIdc && p.value != row.defaultValue &&
        p.value != stream.profileIdc)
      Note(std::string("the stream says ") + ProfileName(stream) + " profile (" + p.name + " " + p.text +
           " asked)");
  }
}

// What the library made of --bitrate-at (a floor, as at the start), and the
// changes the input ended before.
void Run::ReportSchedule() const {
  for (const AppliedRate& a : report.counters.rateChanges)
    if (a.targetKbps != a.asked.kbps)
      Note("frame " + std::to_string(a.asked.frame) + ": the library changed " + a.asked.typed + " to " +
           std::to_string(a.targetKbps) + " kbit/s");
  const Schedule& s = options.schedule;
  const int64_t frames = report.counters.framesIn + report.counters.framesDropped;
  if (s.LastFrame() < frames) return;
  std::string missed;
  for (int64_t frame : s.keyFrames)
    if (frame >= frames)
      missed += (missed.empty() ? "" : ", ") + std::string("--keyframes ") + std::to_string(frame);
  for (const RateChange& change : s.rates)
    if (change.frame >= frames) missed += (missed.empty() ? "" : ", ") + change.typed;
  Note("warning: the encode ended after " + std::to_string(frames) + " frames, before " + missed);
}

int Run::Execute() {
  // A reader that goes away shows up as a failed write, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  // Comes before the source is opened, because finding out whether the input is Y4M can already
  // wait on a pipe.
  CatchStopSignals();
  int code = OpenSource();
  if (code == kSuccess) code = OpenOutputs();
  if (code == kSuccess) code = OpenEncoder();
  // Finish uses the session and the writer without testing them, so it may run only after all
  // three steps have succeeded.
  if (code != kSuccess) return code;
  return Finish(EncodeAll());
}

int Main(int argc, char** argv) {
  Options options;
  switch (ParseCommandLine(argc, argv, &options)) {
    case ParseOutcome::kExitSuccess:
      return kSuccess;
    case ParseOutcome::kUsageError:
      return kUsageError;
    case ParseOutcome::kRun:
      break;
  }
  // Answered before a Run exists, so asking for the version opens no input or output. The options
  // are passed on because they may name another library.
  if (options.showVersion) {
    fputs(VersionText(options).c_str(), stdout);
    return kSuccess;
  }
  return Run(options).Execute();
}

}  // namespace
}  // namespace kestrel_encode

int main(int argc, char** argv) {
  return kestrel_encode::Main(argc, argv);
}

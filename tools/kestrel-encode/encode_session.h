// Drives one CKestrel object through the host calling order: input format,
// properties, commit, callbacks, Start, one EncodeFrame per picture, Flush
// until the encoder is empty, Stop, DeleteKestrel.
#ifndef KESTREL_TOOLS_ENCODE_SESSION_H
#define KESTREL_TOOLS_ENCODE_SESSION_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "Kestrel.h"
#include "frame_source.h"
#include "library_loader.h"
#include "options.h"
#include "output_sink.h"

struct DeliveredFrame {
  uint32_t size;
  int64_t timeStamp;
  int32_t userValue;
};

// What the tool knows about the run, for the progress line, the summary and
// the statistics file.
struct RunCounters {
  int64_t framesIn = 0;       // taken by EncodeFrame
  int64_t framesOut = 0;      // delivered through the output callback
  int64_t framesDropped = 0;  // refused by EncodeFrame after retries
  int64_t bytes = 0;
  std::vector<DeliveredFrame> delivered;
};

enum class StepResult { kOk, kRefused, kFailed };

// Time stamp of picture n in 100-nanosecond units, the unit capture hosts use.
int64_t TimeStampOf(int64_t n, int32_t frameRate);

class EncodeSession {
 public:
  EncodeSession(const KestrelLibrary& library, OutputSink& sink);
  ~EncodeSession();
  EncodeSession(const EncodeSession&) = delete;
  EncodeSession& operator=(const EncodeSession&) = delete;

  // Everything up to and including Start. kRefused: the library refused the
  // input format or a property value (a usage error).
  StepResult Open(const SourceFormat& format, const Options& options, std::string* error);
  StepResult Submit(const uint8_t* frame, int64_t index, std::string* error);
  // Calls Flush until no more output arrives.
  StepResult Drain(std::string* error);
  void Close();

  const RunCounters& Counters() const { return counters; }
  // The settings the encoder runs with, after normalisation.
  std::vector<std::pair<std::string, int32_t>> EffectiveSettings() const;

 private:
  static void OnBufferRequest(void* context, uint8_t** buffer);
  static void OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue);
  StepResult SetOne(const GUID* key, int32_t value, const std::string& what, const char* accepted,
                    std::string* error);
  StepResult StartWithFallback(std::string* error);

  const KestrelLibrary& library;
  OutputSink& sink;
  CKestrel* encoder = nullptr;
  bool started = false;
  SourceFormat format;
  int32_t frameBytes = 0;
  std::vector<uint8_t> outputBuffer;
  std::string callbackError;
  RunCounters counters;
};

#endif  // KESTREL_TOOLS_ENCODE_SESSION_H

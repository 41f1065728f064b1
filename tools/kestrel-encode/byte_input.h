// Sequential reading of a file or of standard input, with the few bytes of a
// header peek given back, so a stream can be sniffed without seeking.
#ifndef KESTREL_TOOLS_BYTE_INPUT_H
#define KESTREL_TOOLS_BYTE_INPUT_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kestrel_encode {

class ByteInput {
 public:
  ByteInput() = default;
  ~ByteInput();
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;

  // "-" is standard input.
  bool Open(const std::string& path, std::string* error);
  // The input ends once *flag is set, so a stalled producer cannot keep the
  // tool from stopping. The signal handler that sets it writes a byte to
  // wake, the write end of a pipe whose read end is given here: a wait for
  // input also waits on it, so a signal just before the wait is not missed.
  static void StopOnSignal(const volatile sig_atomic_t* flag, int wake);
  int Descriptor() const { return fd; }

  // Reads up to size bytes; fewer only at the end of the input or on an error.
  size_t Read(uint8_t* out, size_t size);
  // Reads one line without its '\n'; false at end of input or when the line is
  // longer than maxLength.
  bool ReadLine(std::string* line, size_t maxLength);
  // Looks at the next bytes without consuming them.
  size_t Peek(uint8_t* out, size_t size);

  bool Failed() const { return failed; }
  // Nothing left: the end of the input was reached and every byte taken.
  bool Exhausted() const { return atEnd && begin == end; }
  // Bytes left when the input is a regular file; -1 otherwise.
  int64_t RemainingIfKnown() const;

 private:
  bool Fill();

  int fd = -1;
  bool ownsFd = false;
  bool failed = false;
  bool atEnd = false;
  int64_t fileSize = -1;
  int64_t consumed = 0;
  uint8_t buffer[1 << 16];
  size_t begin = 0;
  size_t end = 0;
};

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_BYTE_INPUT_H

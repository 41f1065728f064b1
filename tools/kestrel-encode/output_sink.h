// Where the elementary stream goes. A file is written under a temporary name
// beside its final one and renamed only by Commit, so an interrupted or
// failed run never leaves a file that looks finished. Standard output is
// written through a duplicate of the original descriptor, and descriptor 1
// is pointed at standard error: the library prints its failure trace to
// standard output, and that must not end up inside the stream.
#ifndef KESTREL_TOOLS_OUTPUT_SINK_H
#define KESTREL_TOOLS_OUTPUT_SINK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class OutputSink {
 public:
  OutputSink() = default;
  // Removes the temporary file unless Commit succeeded.
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // "-" is standard output. Call before anything may print to it.
  bool Open(const std::string& path, std::string* error);
  bool Write(const uint8_t* data, size_t size);
  // Flushes and gives the file its final name.
  bool Commit(std::string* error);
  // Drops what was written.
  void Discard();

  bool ToStandardOutput() const { return toStdout; }
  const std::string& Path() const { return finalPath; }
  const std::string& WriteError() const { return writeError; }

 private:
  int fd = -1;
  bool toStdout = false;
  bool committed = false;
  std::string finalPath;
  std::string tempPath;
  std::string writeError;
};

// Writes a whole small file the same way (temporary name, then rename).
bool WriteFileAtomically(const std::string& path, const std::string& contents, std::string* error);

#endif  // KESTREL_TOOLS_OUTPUT_SINK_H

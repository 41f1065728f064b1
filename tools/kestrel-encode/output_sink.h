// Where an output goes, without ever destroying what is there. A new file is
// created under its final name and grows as the encode goes, so a run that
// is stopped or crashes leaves what was recorded; a file this run created
// and never wrote a byte to is removed again. An existing file is replaced only
// when the user said so (-y), and only once the first bytes are ready, so a
// run that fails before its first frame leaves it as it was. Devices, FIFOs
// and the targets of symbolic links are written through, never replaced.
//
// Standard output ("-", or a name for it such as /dev/stdout) is written
// through a descriptor of its own, and descriptor 1 is pointed at standard
// error: the library prints its failure trace to standard output, and that
// must not end up inside the stream.
#ifndef KESTREL_TOOLS_OUTPUT_SINK_H
#define KESTREL_TOOLS_OUTPUT_SINK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrel_encode {

// What -y and -n say about an output that already exists as a file.
enum class Overwrite { kRefuse, kYes, kNever };

// A file as the system knows it, to tell when two names are one file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;  // only regular files are compared
  std::string name;      // for the message
};

// The identity of an open descriptor; regular is false when it is not a file.
FileIdentity IdentityOf(int fd, const std::string& name);

class OutputSink {
 public:
  OutputSink() = default;
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // "-" is standard output; call that before anything may print to it.
  // False with a message when the path may not or cannot be written: it is
  // one of the files in mustDiffer, it exists and policy forbids replacing
  // it, or opening fails.
  bool Open(const std::string& path, Overwrite policy, const std::vector<FileIdentity>& mustDiffer,
            std::string* error);
  bool Write(const uint8_t* data, size_t size);
  // For the muxers that go back to fill in sizes; -1 where the output
  // cannot seek (pipes, devices, standard output).
  int64_t Seek(int64_t offset, int whence);
  bool Seekable() const { return seekable; }
  // Flushes to the device and closes; a file stays under its name.
  bool Close(std::string* error);

  const FileIdentity& Identity() const { return identity; }
  const std::string& Path() const { return path; }
  const std::string& WriteError() const { return writeError; }

 private:
  bool PrepareFirstWrite();
  void RemoveIfUnused();

  int fd = -1;
  bool toStdout = false;
  bool seekable = false;
  bool truncatePending = false;  // an existing file under -y
  bool wrote = false;            // the first write was prepared (an existing file emptied)
  bool landed = false;           // a byte reached the file
  std::string createdPath;       // the file this run created, resolved through links
  std::string path;
  std::string writeError;
  FileIdentity identity;
};

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_OUTPUT_SINK_H

#include "tools/kestrel-encode/output_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel_encode {

namespace {

std::string Why(const std::string& path) {
  return path + ": " + strerror(errno);
}

// Points descriptor 1 at standard error, for an output that is standard
// output: the library prints its failure trace there, and that must not
// end up inside the stream.
bool MoveStandardOutputAside() {
  fflush(stdout);
  if (dup2(2, 1) < 0) return false;
  // Line buffering keeps the library's trace in step with the tool's own
  // messages on standard error.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return true;
}

// The path with every symbolic link resolved; the path itself when that fails.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace

FileIdentity IdentityOf(int fd, const std::string& name) {
  FileIdentity id;
  id.name = name;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.regular = S_ISREG(st.st_mode);
  }
  return id;
}

OutputSink::~OutputSink() {
  if (fd >= 0) close(fd);
  fd = -1;
  RemoveIfUnused();
}

void OutputSink::RemoveIfUnused() {
  // A file whose first write failed (a full disk) holds nothing either.
  if (landed || createdPath.empty()) return;
  // Only the file this run made, and only if it is still that file.
  struct stat st;
  if (stat(createdPath.c_str(), &st) == 0 && st.st_dev == identity.device && st.st_ino == identity.inode)
    unlink(createdPath.c_str());
  createdPath.clear();
}

bool OutputSink::Open(const std::string& name, Overwrite policy, const std::vector<FileIdentity>& mustDiffer,
                      std::string* error) {
  path = name;
  auto sameAsAnother = [&](const FileIdentity& mine) {
    if (!mine.regular) return false;
    for (const FileIdentity& other : mustDiffer) {
      if (other.regular && other.device == mine.device && other.inode == mine.inode) {
        *error = (toStdout ? std::string("standard output") : path) + " is the same file as " + other.name +
                 "; refusing to write over it";
        return true;
      }
    }
    return false;
  };
  if (name == "-") {
    fflush(stdout);
    toStdout = true;
    fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return *error = Why("standard output"), false;
    identity = IdentityOf(fd, "standard output");
    if (sameAsAnother(identity)) return false;
    if (!MoveStandardOutputAside()) return *error = Why("standard output"), false;
    return true;
  }

  struct stat st;
  if (stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return *error = name + " is a folder", false;
    FileIdentity existing;
    existing.device = st.st_dev;
    existing.inode = st.st_ino;
    existing.regular = S_ISREG(st.st_mode);
    if (sameAsAnother(existing)) return false;
    if (existing.regular && policy == Overwrite::kRefuse)
      return *error = name + " exists; give -y to overwrite it", false;
    if (existing.regular && policy == Overwrite::kNever)
      return *error = name + " exists and -n says never to overwrite", false;
    // Written in place: a device stays a device, a FIFO feeds its reader, a
    // link keeps pointing at the file it names. A file is emptied only when
    // the first bytes are ready.
    fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return *error = Why(name), false;
    truncatePending = existing.regular;
  } else if (errno == ENOENT) {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    // A link that points at nothing yet: the file is made where it points.
    if (fd < 0 && errno == EEXIST && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return *error = Why(name), false;
    createdPath = Resolved(name);
  } else {
    return *error = Why(name), false;
  }
  identity = IdentityOf(fd, name);
  seekable = identity.regular && lseek(fd, 0, SEEK_CUR) >= 0;
  // Standard output by another name (/dev/stdout, /proc/self/fd/1): the
  // same care as for "-".
  struct stat out;
  if (fstat(fd, &st) == 0 && fstat(1, &out) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino &&
      st.st_rdev == out.st_rdev && !MoveStandardOutputAside())
    return *error = Why("standard output"), false;
  return true;
}

bool OutputSink::PrepareFirstWrite() {
  if (truncatePending) {
    truncatePending = false;
    if (ftruncate(fd, 0) != 0) {
      writeError = Why(path);
      return false;
    }
  }
  wrote = true;
  return true;
}

bool OutputSink::Write(const uint8_t* data, size_t size) {
  if (fd < 0 || !writeError.empty()) return false;
  if (!wrote && !PrepareFirstWrite()) return false;
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError = Why(toStdout ? std::string("standard output") : path);
      return false;
    }
    landed = true;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t OutputSink::Seek(int64_t offset, int whence) {
  if (fd < 0 || !seekable || !writeError.empty()) return -1;
  if (!wrote && !PrepareFirstWrite()) return -1;
  return lseek(fd, offset, whence);
}

bool OutputSink::Close(std::string* error) {
  if (fd < 0) return writeError.empty() || (*error = writeError, false);
  bool ok = writeError.empty();
  if (!ok) *error = writeError;
  // Devices and pipes cannot be synced; that is no failure.
  if (ok && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    *error = Why(path);
    ok = false;
  }
  const int closing = fd;
  fd = -1;
  if (close(closing) != 0 && ok) {
    *error = Why(path);
    ok = false;
  }
  RemoveIfUnused();
  return ok;
}

}  // namespace kestrel_encode

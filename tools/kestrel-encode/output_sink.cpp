#include "output_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

OutputSink::~OutputSink() {
  Discard();
}

bool OutputSink::Open(const std::string& path, std::string* error) {
  finalPath = path;
  if (path == "-") {
    fflush(stdout);
    fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || dup2(2, 1) < 0) {
      *error = std::string("standard output: ") + strerror(errno);
      return false;
    }
    // Descriptor 1 is standard error now: line buffering keeps the library's
    // trace in step with the tool's own messages there.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    toStdout = true;
    return true;
  }
  std::string pattern = path + ".partial-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  tempPath = name.data();
  // mkstemp makes the file private; a finished stream gets the usual mode.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return true;
}

bool OutputSink::Write(const uint8_t* data, size_t size) {
  if (fd < 0 || !writeError.empty()) return false;
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError = (toStdout ? std::string("standard output") : finalPath) + ": " + strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputSink::Commit(std::string* error) {
  if (!writeError.empty()) {
    *error = writeError;
    return false;
  }
  if (toStdout) {
    committed = true;
    return true;
  }
  if (fsync(fd) != 0 && errno != EINVAL) {
    *error = finalPath + ": " + strerror(errno);
    return false;
  }
  int closing = fd;
  fd = -1;
  if (close(closing) != 0 || rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    *error = finalPath + ": " + strerror(errno);
    return false;
  }
  committed = true;
  return true;
}

void OutputSink::Discard() {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
  if (!committed && !tempPath.empty()) unlink(tempPath.c_str());
  tempPath.clear();
}

bool WriteFileAtomically(const std::string& path, const std::string& contents, std::string* error) {
  OutputSink sink;
  if (path == "-") {
    *error = "a statistics file cannot be standard output";
    return false;
  }
  if (!sink.Open(path, error)) return false;
  sink.Write(reinterpret_cast<const uint8_t*>(contents.data()), contents.size());
  return sink.Commit(error);
}

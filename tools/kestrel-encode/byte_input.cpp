#include "tools/kestrel-encode/byte_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel_encode {

namespace {

const volatile sig_atomic_t* stopFlag = nullptr;
int wakeFd = -1;

// True when a read interrupted by a signal should be tried again.
bool RetryAfter(ssize_t n) {
  return n < 0 && errno == EINTR && !(stopFlag && *stopFlag);
}

// Waits until fd has something to say (data, its end, an error) or the stop
// comes; false on the stop. The flag is checked before the wait and the
// wake pipe during it, so a stop that lands in between still ends it.
bool WaitForInput(int fd) {
  for (;;) {
    if (stopFlag && *stopFlag) return false;
    if (wakeFd < 0) return true;
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && fds[1].revents) return false;
    return true;  // the read that follows says what there is
  }
}

}  // namespace

void ByteInput::StopOnSignal(const volatile sig_atomic_t* flag, int wake) {
  stopFlag = flag;
  wakeFd = wake;
}

ByteInput::~ByteInput() {
  if (ownsFd && fd >= 0) close(fd);
}

bool ByteInput::Open(const std::string& path, std::string* error) {
  if (path == "-") {
    fd = 0;
  } else {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    ownsFd = true;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fileSize = st.st_size - lseek(fd, 0, SEEK_CUR);
  return true;
}

bool ByteInput::Fill() {
  if (atEnd || failed) return false;
  if (begin > 0) {
    memmove(buffer, buffer + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  while (end < sizeof buffer) {
    if (!WaitForInput(fd)) {
      atEnd = true;
      break;
    }
    ssize_t n = read(fd, buffer + end, sizeof buffer - end);
    if (RetryAfter(n)) continue;
    if (n < 0 && errno != EINTR) failed = true;
    if (n <= 0) {
      atEnd = true;
      break;
    }
    end += static_cast<size_t>(n);
    break;
  }
  return end > begin;
}

size_t ByteInput::Read(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (begin == end) {
      // Large reads skip the buffer once it is empty.
      if (size - done >= sizeof buffer && !atEnd && !failed) {
        if (!WaitForInput(fd)) {
          atEnd = true;
          break;
        }
        ssize_t n = read(fd, out + done, size - done);
        if (RetryAfter(n)) continue;
        if (n < 0 && errno != EINTR) failed = true;
        if (n <= 0) {
          atEnd = true;
          break;
        }
        done += static_cast<size_t>(n);
        continue;
      }
      if (!Fill()) break;
    }
    size_t take = end - begin < size - done ? end - begin : size - done;
    memcpy(out + done, buffer + begin, take);
    begin += take;
    done += take;
  }
  consumed += static_cast<int64_t>(done);
  return done;
}

bool ByteInput::ReadLine(std::string* line, size_t maxLength) {
  line->clear();
  for (;;) {
    if (begin == end && !Fill()) return false;
    const void* newline = memchr(buffer + begin, '\n', end - begin);
    size_t take =
        newline ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - (buffer + begin)) : end - begin;
    if (line->size() + take > maxLength) return false;
    line->append(reinterpret_cast<const char*>(buffer + begin), take);
    begin += take;
    consumed += static_cast<int64_t>(take);
    if (newline) {
      ++begin;
      ++consumed;
      return true;
    }
  }
}

size_t ByteInput::Peek(uint8_t* out, size_t size) {
  while (end - begin < size && Fill()) {
  }
  size_t take = end - begin < size ? end - begin : size;
  memcpy(out, buffer + begin, take);
  return take;
}

int64_t ByteInput::RemainingIfKnown() const {
  return fileSize < 0 ? -1 : fileSize - consumed;
}

}  // namespace kestrel_encode

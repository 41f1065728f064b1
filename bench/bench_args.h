// The benchmarks' one command-line parser: every argument is an option name
// followed by its value, and each program lists its options with what each
// does to the value. A value that does not parse refuses the whole line, so
// a typing slip never measures the wrong thing silently.
#ifndef KESTREL_BENCH_BENCH_ARGS_H
#define KESTREL_BENCH_BENCH_ARGS_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace kestrel_bench {

struct BenchOption {
  const char* name;
  std::function<bool(const char* value)> take;  // false: the value is refused
};

inline bool ParseOptions(int argc, char** argv, std::initializer_list<BenchOption> options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const BenchOption* found = nullptr;
    for (const BenchOption& option : options)
      if (strcmp(argv[i], option.name) == 0) found = &option;
    if (!found || !found->take(argv[i + 1])) return false;
  }
  return true;
}

// A whole decimal number that fits `long`.
inline bool TakeLong(const char* value, long* out) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE) return false;
  *out = n;
  return true;
}

inline bool TakeInt(const char* value, int* out) {
  long n = 0;
  if (!TakeLong(value, &n) || n < -2147483647L - 1 || n > 2147483647L) return false;
  *out = static_cast<int>(n);
  return true;
}

inline bool TakeDouble(const char* value, double* out) {
  char* end = nullptr;
  const double x = strtod(value, &end);
  if (end == value || *end != '\0') return false;
  *out = x;
  return true;
}

inline bool TakeText(const char* value, std::string* out) {
  *out = value;
  return true;
}

// "WxH".
inline bool TakeSize(const char* value, int* width, int* height) {
  char tail = 0;
  return sscanf(value, "%dx%d%c", width, height, &tail) == 2;
}

// One of the names listed, as its number.
inline bool TakeChoice(const char* value, std::initializer_list<std::pair<const char*, int>> choices,
                       int* out) {
  for (const auto& choice : choices) {
    if (strcmp(value, choice.first) == 0) {
      *out = choice.second;
      return true;
    }
  }
  return false;
}

// The answer to a command line the program cannot run: why, then how to call
// it, on standard error; 2 is the exit status that says so.
inline int Usage(const char* program, const char* why, const char* synopsis) {
  fprintf(stderr, "%s: %s\nusage: %s %s", program, why, program, synopsis);
  return 2;
}

}  // namespace kestrel_bench

#endif  // KESTREL_BENCH_BENCH_ARGS_H

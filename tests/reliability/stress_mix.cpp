/*
 * Turns a list of names to leave out into cleared switches, and cleared switches back into text. A
 * new mix has everything on; Without only ever clears, so repeated calls add up. Describe spells
 * names as Without reads them, so its list after "without " can be passed back in.
 */
#include "tests/reliability/stress_mix.h"

#include <string.h>

namespace kestrel_test {

namespace {

// Indexed by enum value, so the order must match StressOp. A missing entry still compiles and
// leaves a null pointer that Without would compare against.
const char* const kOpNames[kStressOps] = {
    "frames",    "format-frame", "format",      "bad-format", "property",  "commit",      "reset",
    "start",     "stop",         "flush",       "drain",      "delete",    "host-delete", "null-buffer",
    "high-rate", "output-call",  "buffer-call", "query",      "callbacks", "key-frame"};

const char* const kCallNames[kStressCalls] = {
    "encode", "encode-format", "flush",    "stop",  "start",  "restart",     "format",   "bad-format",
    "commit", "reset",         "property", "query", "delete", "host-delete", "key-frame"};

}  // namespace

const char* StressOpName(StressOp op) {
  // The value must be below kCount, which would read past the table.
  return kOpNames[static_cast<int>(op)];
}

const char* StressCallName(StressCall call) {
  return kCallNames[static_cast<int>(call)];
}

const char kEncodeInDrain[] = "encode-in-drain";
const char kStopInDrain[] = "stop-in-drain";
const char kEncodeInFlush[] = "encode-in-flush";

StressMix::StressMix() : encodeInDrain(true), stopInDrain(true), encodeInFlush(true) {
  for (bool& on : op) on = true;
  for (bool& on : output) on = true;
  for (bool& on : buffer) on = true;
}

bool StressMix::Without(const std::string& names, std::string* unknown) {
  size_t begin = 0;
  // For "stop,flush" begin goes 0, 5, 11 and the loop ends past size 10. Empty pieces, as from a
  // trailing comma, are skipped.
  while (begin <= names.size()) {
    size_t end = names.find(',', begin);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    bool found = name == kEncodeInDrain || name == kStopInDrain || name == kEncodeInFlush;
    if (name == kEncodeInFlush) encodeInFlush = false;
    if (name == kEncodeInDrain) encodeInDrain = false;
    if (name == kStopInDrain) stopInDrain = false;
    for (int i = 0; i < kStressOps; ++i)
      if (name == kOpNames[i]) op[i] = false, found = true;
    // The prefix is needed because names such as "stop" are also operations.
    for (int i = 0; i < kStressCalls; ++i) {
      if (name == std::string("output:") + kCallNames[i]) output[i] = false, found = true;
      if (name == std::string("buffer:") + kCallNames[i]) buffer[i] = false, found = true;
    }
    if (!found) {
      *unknown = name;
      // Names before the unknown one stay cleared.
      return false;
    }
  }
  return true;
}

std::string StressMix::Describe() const {
  std::string out;
  auto add = [&out](const std::string& name) { out += (out.empty() ? "" : ",") + name; };
  for (int i = 0; i < kStressOps; ++i)
    if (!op[i]) add(kOpNames[i]);
  for (int i = 0; i < kStressCalls; ++i) {
    if (!output[i]) add(std::string("output:") + kCallNames[i]);
    if (!buffer[i]) add(std::string("buffer:") + kCallNames[i]);
  }
  if (!encodeInDrain) add(kEncodeInDrain);
  if (!stopInDrain) add(kStopInDrain);
  if (!encodeInFlush) add(kEncodeInFlush);
  return out.empty() ? "every operation" : "without " + out;
}

}  // namespace kestrel_test

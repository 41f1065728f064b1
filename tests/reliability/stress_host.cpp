// The stress host: six to twenty encoder objects at once, each on a thread of
// its own running a seeded random program of every operation through the
// real dispatcher, runtime and libx264, each checked as it goes
// (stress_object.h). Bounded in time; a watchdog fails the run when an object
// makes no progress. A failing run prints its seed, the object, its last
// operations and the command that replays that object alone.
//
//   kestrel_stress [--seed N | --seeds A-B] [--seconds S] [--objects N]
//                  [--object K] [--ops N] [--min-ops N] [--hang-seconds H]
//                  [--without name,...] [--log-lines N] [--trace]
//
// Each object runs for the seconds given, but for at least --min-ops
// operations and at most --ops (a replay runs exactly N with both set to N).
// --without leaves operations out of the programs (see stress_mix.h for the
// names: "frames", "null-buffer", "output:delete", "buffer:stop", ...); the
// environment variable KESTREL_STRESS_WITHOUT gives a list for runs that CTest
// starts.
// The library's trace lines go to /dev/null unless --trace is given.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/stress_mix.h"
#include "tests/reliability/stress_object.h"
#include "tests/reliability/stress_rng.h"

// A sanitizer that finds a fault ends the process from the thread that made
// it; before it does, that thread's object says where its program was.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

using kestrel_test::StressMix;
using kestrel_test::StressObject;
using kestrel_test::StressTally;

namespace {

struct Options {
  uint64_t firstSeed = 1, lastSeed = 1;
  double seconds = 2;
  int objects = 0;  // 0: six to twenty, from the seed
  int only = -1;    // run one object of the seed alone (a replay)
  uint64_t ops = 0, minOps = 0;
  double hangSeconds = 60;
  size_t logLines = 60;
  bool trace = false;
  std::string without;
  StressMix mix;
};

FILE* out = stdout;

struct Running {
  const StressObject* object;
  uint64_t seed;
  int index, objects;
};
thread_local Running running = {nullptr, 0, 0, 0};
size_t deathLogLines = 60;
std::string deathReplayTail;

void OnSanitizerDeath() {
  if (!running.object) return;
  fprintf(out, "stress seed %llu object %d: FAILED under the sanitizer; its last operations:\n%s",
          static_cast<unsigned long long>(running.seed), running.index,
          running.object->LastLines(deathLogLines).c_str());
  const unsigned long long ops = running.object->Tally().operations;
  fprintf(out, "replay: kestrel_stress --seed %llu --objects %d --object %d --ops %llu --min-ops %llu%s\n",
          static_cast<unsigned long long>(running.seed), running.objects, running.index, ops, ops,
          deathReplayTail.c_str());
  fflush(out);
}

int Usage(const char* why) {
  fprintf(stderr,
          "kestrel_stress: %s\n"
          "usage: kestrel_stress [--seed N | --seeds A-B] [--seconds S] [--objects N] [--object K]\n"
          "                      [--ops N] [--min-ops N] [--hang-seconds H] [--without name,...] "
          "[--log-lines N]\n"
          "                      [--trace]\n",
          why);
  return 2;
}

bool Without(const char* names, Options* o) {
  std::string unknown;
  if (!o->mix.Without(names, &unknown)) {
    fprintf(stderr, "kestrel_stress: no operation is called \"%s\"\n", unknown.c_str());
    return false;
  }
  o->without += (o->without.empty() ? "" : ",") + std::string(names);
  return true;
}

bool Parse(int argc, char** argv, Options* o) {
  const char* fromEnvironment = getenv("KESTREL_STRESS_WITHOUT");
  if (fromEnvironment && *fromEnvironment && !Without(fromEnvironment, o)) return false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trace") {
      o->trace = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--seed") {
      o->firstSeed = o->lastSeed = strtoull(value, nullptr, 10);
    } else if (arg == "--seeds") {
      char* end = nullptr;
      o->firstSeed = strtoull(value, &end, 10);
      o->lastSeed = *end == '-' ? strtoull(end + 1, nullptr, 10) : o->firstSeed;
    } else if (arg == "--seconds") {
      o->seconds = atof(value);
    } else if (arg == "--objects") {
      o->objects = atoi(value);
    } else if (arg == "--object") {
      o->only = atoi(value);
    } else if (arg == "--ops") {
      o->ops = strtoull(value, nullptr, 10);
    } else if (arg == "--min-ops") {
      o->minOps = strtoull(value, nullptr, 10);
    } else if (arg == "--hang-seconds") {
      o->hangSeconds = atof(value);
    } else if (arg == "--log-lines") {
      o->logLines = static_cast<size_t>(atol(value));
    } else if (arg == "--without") {
      if (!Without(value, o)) return false;
    } else {
      return false;
    }
  }
  return o->lastSeed >= o->firstSeed && o->seconds > 0 && o->hangSeconds > 0 &&
         (o->ops == 0 || o->minOps <= o->ops);
}

int ObjectsFor(uint64_t seed, const Options& o) {
  if (o.objects > 0) return o.objects;
  kestrel_test::StressRng pick(kestrel_test::StressSeed(seed, 0xFFFFFFFFull));
  return 6 + static_cast<int>(pick.Below(15));
}

// The object alone, for exactly the operations it ran when they are known
// (0: not known, the object's thread still runs).
std::string Replay(uint64_t seed, int object, int objects, uint64_t ops, const Options& o) {
  std::string command = "kestrel_stress --seed " + std::to_string(seed) + " --objects " +
                        std::to_string(objects) + " --object " + std::to_string(object);
  if (ops) command += " --ops " + std::to_string(ops) + " --min-ops " + std::to_string(ops);
  command += " --seconds " + std::to_string(o.seconds);
  if (!o.without.empty()) command += " --without " + o.without;
  return command;
}

// One seed: every object on its own thread until the time is up. False on
// any fault; a hang ends the process from the watchdog.
bool RunSeed(uint64_t seed, const Options& o, StressTally* total) {
  const int objects = ObjectsFor(seed, o);
  std::vector<std::unique_ptr<StressObject>> list;
  std::vector<int> indices;
  for (int k = 0; k < objects; ++k)
    if (o.only < 0 || o.only == k) {
      list.emplace_back(new StressObject(seed, k, o.mix));
      indices.push_back(k);
    }
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
  std::atomic<size_t> finished{0};
  std::vector<std::thread> threads;
  fprintf(out, "stress seed %llu: %zu objects begin\n", static_cast<unsigned long long>(seed), list.size());
  fflush(out);
  for (size_t i = 0; i < list.size(); ++i)
    threads.emplace_back([&list, &indices, i, &finished, deadline, &o, seed, objects] {
      running = Running{list[i].get(), seed, indices[i], objects};
      list[i]->Run(deadline, o.minOps, o.ops);
      running.object = nullptr;
      ++finished;
    });

  // The watchdog: an object whose last call began too long ago is stuck.
  const int64_t hangMs = static_cast<int64_t>(o.hangSeconds * 1000);
  while (finished.load() < list.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    for (size_t i = 0; i < list.size(); ++i) {
      if (now - list[i]->LastProgressMs() <= hangMs) continue;
      fprintf(out,
              "stress seed %llu: FAILED, object %d made no progress for %.0f s (a hang); its last "
              "operations:\n%s",
              static_cast<unsigned long long>(seed), indices[i], o.hangSeconds,
              list[i]->LastLines(o.logLines).c_str());
      fprintf(out, "replay: %s\n", Replay(seed, indices[i], objects, 0, o).c_str());
      fflush(out);
      _exit(3);
    }
  }
  for (std::thread& t : threads) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  StressTally tally;
  bool ok = true;
  for (size_t i = 0; i < list.size(); ++i) {
    tally.Add(list[i]->Tally());
    if (!list[i]->Failed()) continue;
    ok = false;
    fprintf(out, "stress seed %llu object %d: FAILED, %s\nits last operations:\n%s",
            static_cast<unsigned long long>(seed), indices[i], list[i]->Failure().c_str(),
            list[i]->LastLines(o.logLines).c_str());
    fprintf(out, "replay: %s\n", Replay(seed, indices[i], objects, list[i]->Tally().operations, o).c_str());
  }
  fprintf(out,
          "stress seed %llu: %zu objects, %llu operations, %llu lives, %llu frames accepted, %llu delivered, "
          "%llu dropped by Stop or Delete, %llu pictures decoded;",
          static_cast<unsigned long long>(seed), list.size(),
          static_cast<unsigned long long>(tally.operations), static_cast<unsigned long long>(tally.lives),
          static_cast<unsigned long long>(tally.accepted), static_cast<unsigned long long>(tally.delivered),
          static_cast<unsigned long long>(tally.dropped), static_cast<unsigned long long>(tally.pictures));
  for (int f = 0; f < kestrel_test::kStressFaults; ++f)
    fprintf(out, "%s %llu %s", f ? "," : "", static_cast<unsigned long long>(tally.faults[f]),
            kestrel_test::StressFaultName(static_cast<kestrel_test::StressFault>(f)));
  fprintf(out, " (%.1f s)\n", took);
  fflush(out);
  total->Add(tally);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) return Usage("bad arguments");
  if (!o.trace) {
    // The library writes its trace lines to standard output; the report
    // keeps to a copy of it taken first.
    const int copy = dup(STDOUT_FILENO);
    out = copy >= 0 ? fdopen(copy, "w") : stderr;
    if (!freopen("/dev/null", "w", stdout)) out = stderr;
  }
  deathLogLines = o.logLines;
  deathReplayTail =
      " --seconds " + std::to_string(o.seconds) + (o.without.empty() ? "" : " --without " + o.without);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnSanitizerDeath);
  fprintf(out, "stress: seeds %llu to %llu, %.1f s each, %s\n", static_cast<unsigned long long>(o.firstSeed),
          static_cast<unsigned long long>(o.lastSeed), o.seconds, o.mix.Describe().c_str());
  StressTally total;
  int failed = 0;
  for (uint64_t seed = o.firstSeed; seed <= o.lastSeed; ++seed) failed += RunSeed(seed, o, &total) ? 0 : 1;
  fprintf(out, "stress: %d of %llu seeds failed\n", failed,
          static_cast<unsigned long long>(o.lastSeed - o.firstSeed + 1));
  fflush(out);
  return failed ? 1 : 0;
}

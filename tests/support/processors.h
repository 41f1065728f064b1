// Machines of a chosen size inside one: this thread, and the threads it
// starts (the runtime's, libx264's), confined to some of the processors it
// may use while an object is in scope.
#ifndef KESTREL_TESTS_SUPPORT_PROCESSORS_H
#define KESTREL_TESTS_SUPPORT_PROCESSORS_H

#include <sched.h>

// Keeps this thread, and the threads it starts, on one processor while in
// scope. The runtime's encoder threads make its bytes depend on timing when it
// has several processors; on one, every run of a stream gives the same bytes,
// which is what tests comparing bytes need.
class OneProcessor {
 public:
  OneProcessor() {
    if (sched_getaffinity(0, sizeof(saved), &saved) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneProcessor() {
    if (pinned) sched_setaffinity(0, sizeof(saved), &saved);
  }
  bool Pinned() const { return pinned; }

 private:
  cpu_set_t saved;
  bool pinned = false;
};

// Keeps this thread, and the threads it starts, on the first `count`
// processors it may use while in scope, as a machine of that size would.
class FirstProcessors {
 public:
  explicit FirstProcessors(int count) {
    if (sched_getaffinity(0, sizeof(saved), &saved) != 0) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    pinned = CPU_COUNT(&some) == count && sched_setaffinity(0, sizeof(some), &some) == 0;
  }
  ~FirstProcessors() {
    if (pinned) sched_setaffinity(0, sizeof(saved), &saved);
  }
  bool Pinned() const { return pinned; }

 private:
  cpu_set_t saved;
  bool pinned = false;
};

#endif  // KESTREL_TESTS_SUPPORT_PROCESSORS_H

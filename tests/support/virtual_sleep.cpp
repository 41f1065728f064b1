/*
 * Sleeping only adds to two thread-local counters, so a test sees its own thread's sleeps and
 * should reset them before measuring.
 */
#include "tests/support/virtual_sleep.h"

#include "platform/sleep.h"

namespace {
thread_local uint64_t sleptMilliseconds = 0;
thread_local uint64_t sleepCalls = 0;
}  // namespace

void PlatformSleep(uint32_t milliseconds) {
  sleptMilliseconds += milliseconds;
  ++sleepCalls;
}

uint64_t VirtualSleptMilliseconds() {
  return sleptMilliseconds;
}
uint64_t VirtualSleepCalls() {
  return sleepCalls;
}
void ResetVirtualSleep() {
  sleptMilliseconds = 0;
  sleepCalls = 0;
}

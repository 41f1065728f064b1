// Test programs link this clock in place of the real sleep: PlatformSleep
// returns at once and adds to a per-thread total that tests can read.
#ifndef KESTREL_TESTS_SUPPORT_VIRTUAL_SLEEP_H
#define KESTREL_TESTS_SUPPORT_VIRTUAL_SLEEP_H

#include <stdint.h>

uint64_t VirtualSleptMilliseconds();  // total slept on this thread
uint64_t VirtualSleepCalls();         // number of sleeps on this thread
void ResetVirtualSleep();

#endif

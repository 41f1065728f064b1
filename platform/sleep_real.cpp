/*
 * Blocks the calling thread for the given milliseconds.
 */
#include "platform/sleep.h"

#if defined(_WIN32)
#include <windows.h>
void PlatformSleep(uint32_t milliseconds) {
  Sleep(milliseconds);
}
#else
#include <time.h>
void PlatformSleep(uint32_t milliseconds) {
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts the wait, nanosleep stores the remaining time in t, and the loop
  // sleeps that remainder.
  while (nanosleep(&t, &t) != 0) {
  }
}
#endif

// Every wait of the library goes through PlatformSleep. The library links the
// real one (sleep_real.cpp); test programs link a virtual clock instead, so a
// 190-second wait takes no real time.
#ifndef KESTREL_PLATFORM_SLEEP_H
#define KESTREL_PLATFORM_SLEEP_H

#include <stdint.h>

void PlatformSleep(uint32_t milliseconds);

#endif  // KESTREL_PLATFORM_SLEEP_H

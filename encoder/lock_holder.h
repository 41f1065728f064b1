// Holds a critical section for one scope.
#ifndef KESTREL_ENCODER_LOCK_HOLDER_H
#define KESTREL_ENCODER_LOCK_HOLDER_H

#include "platform/win32.h"

// The destructor leaves the section on early returns and exceptions too. Copying is deleted
// because a second holder would leave it twice.
class CLockHolder {
 public:
  explicit CLockHolder(CRITICAL_SECTION* section) : section(section) { EnterCriticalSection(section); }
  ~CLockHolder() { LeaveCriticalSection(section); }
  CLockHolder(const CLockHolder&) = delete;
  CLockHolder& operator=(const CLockHolder&) = delete;

 private:
  CRITICAL_SECTION* section;
};

#endif  // KESTREL_ENCODER_LOCK_HOLDER_H

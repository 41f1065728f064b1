// Allocation failure on demand, for the library's own allocations only.
//
// The program that links alloc_failure.cpp replaces operator new and new[]
// (every form) and wraps malloc, calloc and realloc (-Wl,--wrap). An
// allocation counts when it is made inside a library call (a LibraryCall is
// alive on the thread) and not inside the video API or a host callback
// (an OutsideLibrary is alive): the video API entry points are wrapped too,
// so the dispatcher's or the fake's own allocations never count.
#ifndef KESTREL_TESTS_SUPPORT_ALLOC_FAILURE_H
#define KESTREL_TESTS_SUPPORT_ALLOC_FAILURE_H

#include <stdint.h>

namespace allocfail {

// The n-th counted allocation from now on fails (0 is the next one), once;
// negative: none fails. Counting restarts.
void FailAt(long n);
long Counted();  // counted allocations since the last FailAt
bool Failed();   // the armed failure happened

struct LibraryCall {
  LibraryCall();
  ~LibraryCall();
};
struct OutsideLibrary {
  OutsideLibrary();
  ~OutsideLibrary();
};

}  // namespace allocfail

#endif  // KESTREL_TESTS_SUPPORT_ALLOC_FAILURE_H

// Allocation failure on demand, for the library's own allocations only.
//
// The one way tests make allocations fail or count them. A program that
// links kestrel_alloc_failure (tests/support/CMakeLists.txt) has operator new
// and new[] (every form) replaced and malloc, calloc and realloc wrapped
// (-Wl,--wrap, which the target sets). An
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

// A library call whose n-th counted allocation fails (FailAt(n)); on leaving,
// no further allocation fails.
class FailingCall {
 public:
  explicit FailingCall(long n) { FailAt(n); }
  ~FailingCall() { FailAt(-1); }
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;

 private:
  LibraryCall call;
};

// Runs `call` as a library call whose n-th counted allocation fails and
// returns what it returns.
template <typename Call>
auto WithFailureAt(long n, Call call) {
  FailingCall failing(n);
  return call();
}

}  // namespace allocfail

#endif  // KESTREL_TESTS_SUPPORT_ALLOC_FAILURE_H

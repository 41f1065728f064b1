// The task tests link with -Wl,--wrap=malloc so that allocation failures of
// the bitstream buffers can be produced on demand.
#ifndef KESTREL_TESTS_SUPPORT_FAIL_MALLOC_H
#define KESTREL_TESTS_SUPPORT_FAIL_MALLOC_H

// After `successes` more allocations succeed, the next one fails; then
// allocation works again.
void FailMallocAfter(int successes);
void DisarmMallocFailure();

#endif

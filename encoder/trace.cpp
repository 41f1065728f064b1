/*
 * Prints a failing check's unit and number through printf, with no state kept and nothing
 * returned.
 */
#include "encoder/trace.h"

#include <stdio.h>

const char kUnitIntelKestrel[] = ".\\IntelKestrel";
const char kUnitSampleUtils[] = ".\\sample_utils";
const char kUnitTask[] = ".\\task";
const char kUnitD3DFrameAllocator[] = ".\\d3d_frame_allocator";

void TraceError(const char* unit, int number) {
  printf("\n\nReturn on error: %s\t%d\n", unit, number);
}

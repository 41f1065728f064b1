/*
 * Answers every window lookup with one static window, reporting the point.
 */
#include "platform/d3d/standin_state.h"

namespace {
HWND__ desktop = {};
}

HWND WindowFromPoint(POINT Point) {
  d3dstandin::Enter(d3dstandin::Call::WindowFromPoint);
  d3dstandin::RecordWindowPoint(Point, &desktop);
  return &desktop;
}

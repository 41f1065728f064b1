// Collects the library's trace points while it lives, in place of its lines
// on standard output, and puts the previous sink back when it goes.
#ifndef KESTREL_TESTS_SUPPORT_TRACE_CAPTURE_H
#define KESTREL_TESTS_SUPPORT_TRACE_CAPTURE_H

#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "platform/trace.h"

using TracePoints = std::vector<TracePoint>;

class TraceCapture {
 public:
  TraceCapture() : sink{Record, this}, previous(SetTraceSink(&sink)) {}
  ~TraceCapture() { SetTraceSink(previous); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The points traced since construction or the last Take, in order.
  TracePoints Take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(points, {});
  }

 private:
  static void Record(void* context, TracePoint point) {
    TraceCapture* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> hold(self->lock);
    self->points.push_back(point);
  }

  std::mutex lock;
  TracePoints points;
  TraceSink sink;
  const TraceSink* previous;
};

// Failure messages name a point as its line would: unit and number.
inline void PrintTo(TracePoint point, std::ostream* out) {
  *out << TraceUnit(point) << ' ' << static_cast<int>(point);
}

#endif  // KESTREL_TESTS_SUPPORT_TRACE_CAPTURE_H

#include "hosts/obs/decode_stamps.h"

DecodeStamps::DecodeStamps(int reorderDepth, int64_t frameDuration)
    : reorderDepth(reorderDepth < 0 ? 0 : reorderDepth), frameDuration(frameDuration) {}

void DecodeStamps::Submitted(int64_t pts) {
  if (!started) {
    // The first frames out decode before anything was shown: stamps a frame
    // apart before the first one, as many as the encoder may hold back.
    for (int i = reorderDepth; i > 0; --i) stamps.push_back(pts - i * frameDuration);
    started = true;
  }
  stamps.push_back(pts);
}

bool DecodeStamps::NextOut(int64_t* dts) {
  // Only submitted stamps (not the lead-in) count as frames that can come out.
  if (stamps.size() <= static_cast<size_t>(reorderDepth)) return false;
  *dts = stamps.front();
  stamps.pop_front();
  return true;
}

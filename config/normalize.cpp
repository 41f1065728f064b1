#include <string.h>

#include "config/property_rules.h"

namespace {

struct FloorRow {
  int32_t frameRate;
  int32_t kbps[5];  // 320x240, 720x480, 720x576, 1280x720, 1920x1080
};

const int32_t kFloorSizes[5][2] = {{320, 240}, {720, 480}, {720, 576}, {1280, 720}, {1920, 1080}};

// 5894 is kept beside 5994: hosts may already pass it for 59.94 frames/s.
const FloorRow kFloors[] = {
    {2500, {50, 150, 170, 380, 850}},  {2997, {50, 170, 210, 450, 1020}}, {5000, {70, 300, 350, 760, 1680}},
    {5994, {80, 350, 410, 900, 2020}}, {5894, {80, 350, 410, 900, 2020}},
};

}  // namespace

int32_t BitRateFloor(int32_t frameRate, int32_t width, int32_t height) {
  for (const FloorRow& row : kFloors) {
    if (row.frameRate != frameRate) continue;
    for (int i = 0; i < 5; ++i)
      if (kFloorSizes[i][0] == width && kFloorSizes[i][1] == height) return row.kbps[i];
  }
  return 0;
}

void NormalizeConfig(H264EncoderConfig* config, bool hardwareDetected) {
  if (config->profile == H264ProfileBaseline) {
    config->bFrames = 0;
    config->picCodingMode = H264PicCodingProgressive;
  }
  if ((config->profile == H264ProfileMain || config->profile == H264ProfileExtended) &&
      config->picCodingMode != H264PicCodingProgressive && config->level > 41 && config->level < 52)
    config->picCodingMode = H264PicCodingProgressive;

  // A display aspect with a term of zero or below describes no picture; fall
  // back to the default 4:3 as a whole rather than mixing terms.
  if (config->aspectWidth <= 0 || config->aspectHeight <= 0) {
    config->aspectWidth = 4;
    config->aspectHeight = 3;
  }

  // A constant quality has no rate to raise to a floor, and the peak of VBR
  // is not its cap: both rates stay as set, for a later VBR or CBR.
  if (config->rcMode != H264RCModeCRF) {
    const int32_t floor = BitRateFloor(config->frameRate, config->width, config->height);
    if (floor > 0 && config->targetKbps < floor) config->targetKbps = floor;
    if (config->maxKbps < config->targetKbps) config->maxKbps = config->targetKbps;
  }

  if (config->hardwareAvailable != 0 && !hardwareDetected) config->hardwareAvailable = 0;
  if (config->hardwareAvailable == 0 && config->implement == H264ImplementHardware)
    config->implement = H264ImplementSoftware;
}

bool OnlyRatesChange(const H264EncoderConfig& inForce, const H264EncoderConfig& next) {
  if (next.targetKbps == inForce.targetKbps && next.maxKbps == inForce.maxKbps) return false;
  // 32-bit fields with no padding: the rest compares as bytes.
  H264EncoderConfig rest = next;
  rest.targetKbps = inForce.targetKbps;
  rest.maxKbps = inForce.maxKbps;
  rest.keyFrameRequest = inForce.keyFrameRequest;
  return memcmp(&rest, &inForce, sizeof(rest)) == 0;
}

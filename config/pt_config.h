// The property store of the H.264 encoder: a value for each row of the
// property table, bound to its field of an H264EncoderConfig. The encoder object derives from it and
// supplies Validate, IsSupported (see property_rules.h) and Apply.
#ifndef KESTREL_CONFIG_PT_CONFIG_H
#define KESTREL_CONFIG_PT_CONFIG_H

#include "config/h264_encoder_config.h"
#include "config/pintail_config.h"

class CPTConfig : public CPintailConfig<H264EncoderConfig> {
 public:
  // Builds the values in catalogue order, each writing its default into
  // *settings. Never throws: when memory runs out, every value built so far
  // is freed and IsBuilt() answers false; the owner must then treat its own
  // construction as failed (the factory returns null).
  explicit CPTConfig(H264EncoderConfig* settings);
  ~CPTConfig() override;

  bool IsBuilt() const { return built; }

 private:
  void BuildCatalogue();

  bool built;
};

#endif  // KESTREL_CONFIG_PT_CONFIG_H

// The property store of the H.264 encoder: the eighteen catalogue values
// bound to an H264EncoderConfig. The encoder object derives from it and
// supplies Validate, IsSupported (see property_rules.h) and Apply.
#ifndef KESTREL_CONFIG_PTCONFIG_H
#define KESTREL_CONFIG_PTCONFIG_H

#include "config/H264EncoderConfig.h"
#include "config/PintailConfig.h"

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

#endif  // KESTREL_CONFIG_PTCONFIG_H

// x264enc's properties that no row of the library carries, so that
// pipelines written for x264enc run as they are: `tune` (its flags), `pass`
// and `quantizer` (its rate controls). When the element starts they become
// values of the library's rows, or a refusal that says why: nothing is
// dropped without a word.
#ifndef KESTREL_HOSTS_GSTREAMER_X264ENC_PROPERTIES_H
#define KESTREL_HOSTS_GSTREAMER_X264ENC_PROPERTIES_H

#include <glib-object.h>

#include <string>
#include <vector>

#include "client/host_session.h"

// x264enc's values, numbered as x264enc numbers them.
enum X264Tune : guint { kTuneStillImage = 0x1, kTuneFastDecode = 0x2, kTuneZeroLatency = 0x4 };
enum X264Pass : gint {
  kPassCbr = 0,
  kPassQuant = 0x04,
  kPassQual = 0x05,
  kPass1 = 0x11,
  kPass2 = 0x12,
  kPass3 = 0x13,
};

struct X264encValues {
  guint tune = 0;
  gint pass = kPassCbr;
  bool passGiven = false;
  guint quantizer = 21;  // x264enc's default
  bool quantizerGiven = false;
};

// The properties, with ids firstId, firstId + 1 and firstId + 2.
constexpr guint kX264encPropertyCount = 3;
void InstallX264encProperties(GObjectClass* klass, guint firstId);
// index: the id less firstId.
void SetX264encProperty(X264encValues* values, guint index, const GValue* value);
void GetX264encProperty(const X264encValues& values, guint index, GValue* value);

// A value the element cannot honour, in the element's words.
struct SettingRefusal {
  std::string what;      // "pass=quant"
  std::string why;       // what the library has instead
  std::string accepted;  // what the property takes
};

// Adds to `asked` what the values ask of the rows. A row the user set
// through its own property as well keeps its value where the two agree,
// and where they differ the start is refused: false with *refusal, as for a
// value the library has no way to honour.
bool AddX264encSettings(const X264encValues& values, std::vector<kestrel_client::Setting>* asked,
                        SettingRefusal* refusal);

#endif  // KESTREL_HOSTS_GSTREAMER_X264ENC_PROPERTIES_H

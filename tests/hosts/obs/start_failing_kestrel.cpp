// A stand-in for libKestrel_x64.so whose Start fails, as a runtime that
// cannot open the encoder does: the plug-in must refuse the output with the
// status in words and neither crash nor hang. Everything else succeeds.
#include "tests/support/stand_in_kestrel.h"

namespace {

class StartFailingKestrel : public kestrel_test::StandInKestrel {
 public:
  HRESULT Start() override { return KESTREL_ERR_UNSUPPORTED; }
};

}  // namespace

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t, int32_t) {
  return new StartFailingKestrel;
}

// A stand-in for libKestrel_x64.so that misbehaves on purpose, for the tool's
// handling of failures a real encoder does not produce on demand. Each frame
// is "encoded" to a fixed start code and delivered during the next call; the
// mode comes from KESTREL_LOSSY_MODE:
//   lose         frame 7 never comes back
//   refuse       EncodeFrame answers "not done" for frame 5, however often
//   flush-error  Flush fails with a video API error
#include <stdlib.h>

#include <string>

#include "tests/support/stand_in_kestrel.h"

namespace {

class LossyKestrel : public kestrel_test::StandInKestrel {
 public:
  LossyKestrel() {
    const char* m = getenv("KESTREL_LOSSY_MODE");
    mode = m ? m : "";
  }
  HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize, int64_t stamp,
                      int32_t value) override {
    if (mode == "refuse" && value == 5) return KESTREL_NOT_DONE;
    const HRESULT status = StandInKestrel::EncodeFrame(frame, newFormat, frameSize, stamp, value);
    if (status == S_OK && mode == "lose" && value == 7) LoseNewest();
    return status;
  }
  HRESULT Flush() override { return mode == "flush-error" ? -17 : StandInKestrel::Flush(); }

 private:
  std::string mode;
};

}  // namespace

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t kind, int32_t) {
  return kind == 0 ? new LossyKestrel : nullptr;
}

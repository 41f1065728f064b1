// The common ground of the stand-ins for libKestrel_x64.so that tests load in
// place of the real library, for failures a real encoder does not give on
// demand. StandInKestrel answers as a well-behaved encoder: it takes every
// setting (each property reads 0), and after a successful Start "encodes"
// each frame to an access unit delimiter that it delivers during the next
// EncodeFrame or Flush. A stand-in overrides only what it does differently
// and gives its own CreateKestrel; DeleteKestrel comes with this base.
#ifndef KESTREL_TESTS_SUPPORT_STAND_IN_KESTREL_H
#define KESTREL_TESTS_SUPPORT_STAND_IN_KESTREL_H

#include <stdint.h>

#include <deque>

#include "Kestrel.h"

namespace kestrel_test {

class StandInKestrel : public CKestrel {
 public:
  // Frames are width x height x 2 bytes of the last format given.
  HRESULT SetInputFormat(const FrameFormat* format) override;
  HRESULT GetInfo(int32_t* first, int32_t* second) override;
  HRESULT SetProperty(const GUID* key, const int32_t* value) override;
  HRESULT GetProperty(const GUID* key, int32_t* value) override;
  HRESULT GetPropertyDefault(const GUID* key, int32_t* value) override;
  HRESULT ResetProperties() override;
  HRESULT CommitProperties() override;
  HRESULT SetBufferCallback(void* context, BufferRequestCallback fn) override {
    return buffer.Set(context, fn);
  }
  HRESULT SetOutputCallback(void* context, OutputCallback fn) override { return output.Set(context, fn); }
  HRESULT Start() override;
  // Drops the frames held, as the real Stop does.
  HRESULT Stop() override;
  // KESTREL_ERR_NOT_INITIALIZED before a successful Start, E_INVALIDARG for
  // a size that is not the format's; otherwise delivers the frames held and
  // holds this one.
  HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                      int64_t timeStamp, int32_t userValue) override;
  // Delivers the frames held (KESTREL_ERR_NOT_INITIALIZED before Start).
  HRESULT Flush() override;

 protected:
  // Forgets the frame EncodeFrame has just held: it never comes back.
  void LoseNewest() {
    if (!held.empty()) held.pop_back();
  }

 private:
  static constexpr uint8_t kCodedFrame[] = {0, 0, 0, 1, 0x09, 0xF0};  // each frame's bytes
  // One of the host's callbacks with the context it is called with.
  template <typename Fn>
  struct Callback {
    void* context = nullptr;
    Fn fn = nullptr;
    HRESULT Set(void* newContext, Fn newFn) {
      context = newContext;
      fn = newFn;
      return S_OK;
    }
  };
  struct Held {
    int64_t timeStamp;
    int32_t userValue;
  };
  // Hands back every frame held, oldest first, while the host gives buffers.
  void Deliver();

  int32_t frameBytes = 0;
  bool running = false;
  Callback<BufferRequestCallback> buffer;
  Callback<OutputCallback> output;
  std::deque<Held> held;
};

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_SUPPORT_STAND_IN_KESTREL_H

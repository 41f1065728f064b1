/*
 * Queues only the time stamp and user value of each frame and answers with fixed bytes, never
 * reading the pixels. Each EncodeFrame delivers what earlier calls queued before adding its own,
 * so the last frame needs a Flush. Both callbacks must be set before Start succeeds, and Stop
 * empties the queue.
 */
#include "tests/support/stand_in_kestrel.h"

#include <string.h>

namespace kestrel_test {

HRESULT StandInKestrel::SetInputFormat(const FrameFormat* format) {
  if (!format) return E_POINTER;
  // For 320 x 240 EncodeFrame then accepts exactly 153600 bytes.
  frameBytes = format->width * format->height * 2;
  return S_OK;
}

HRESULT StandInKestrel::GetInfo(int32_t* first, int32_t* second) {
  if (!first || !second) return E_POINTER;
  *first = 360000;
  *second = 1;
  return S_OK;
}

HRESULT StandInKestrel::SetProperty(const GUID*, const int32_t*) {
  return S_OK;
}

HRESULT StandInKestrel::GetProperty(const GUID*, int32_t* value) {
  if (!value) return E_POINTER;
  *value = 0;
  return S_OK;
}

HRESULT StandInKestrel::GetPropertyDefault(const GUID* key, int32_t* value) {
  return GetProperty(key, value);
}

HRESULT StandInKestrel::ResetProperties() {
  return S_OK;
}

HRESULT StandInKestrel::CommitProperties() {
  return S_OK;
}

HRESULT StandInKestrel::Start() {
  if (!buffer.fn || !output.fn) return KESTREL_ERR_NULL_PTR;
  running = true;
  return S_OK;
}

HRESULT StandInKestrel::Stop() {
  running = false;
  held.clear();
  return S_OK;
}

HRESULT StandInKestrel::EncodeFrame(const uint8_t*, const FrameFormat*, int32_t frameSize, int64_t timeStamp,
                                    int32_t userValue) {
  if (!running) return KESTREL_ERR_NOT_INITIALIZED;
  if (frameSize != frameBytes) return E_INVALIDARG;
  // Delivering first leaves the new frame as the only one held after full delivery, which is what
  // lets LoseNewest drop it.
  Deliver();
  held.push_back({timeStamp, userValue});
  return S_OK;
}

HRESULT StandInKestrel::Flush() {
  if (!running) return KESTREL_ERR_NOT_INITIALIZED;
  Deliver();
  return S_OK;
}

void StandInKestrel::Deliver() {
  while (!held.empty()) {
    uint8_t* bytes = nullptr;
    buffer.fn(buffer.context, &bytes);
    // A refused buffer leaves this frame and those behind it queued, in order, for the next call.
    if (!bytes) return;
    memcpy(bytes, kCodedFrame, sizeof kCodedFrame);
    const Held& oldest = held.front();
    output.fn(output.context, bytes, nullptr, sizeof kCodedFrame, oldest.timeStamp, oldest.userValue);
    // Removed only after the callback, since `oldest` refers into the queue.
    held.pop_front();
  }
}

}  // namespace kestrel_test

extern "C" KESTREL_API void DeleteKestrel(CKestrel* object) {
  delete object;
}

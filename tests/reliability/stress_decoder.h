// The stress host's decoder: libavcodec fed one delivered bitstream at a time,
// each tagged with its place among the deliveries, so every picture that comes
// out (in display order) says which bitstream it was coded in. Errors are
// what libavcodec answers or logs at error level, or marks on a picture.
#ifndef KESTREL_TESTS_RELIABILITY_STRESS_DECODER_H
#define KESTREL_TESTS_RELIABILITY_STRESS_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrel_test {

struct StressPictureOut {
  int64_t tag;  // the tag of the bitstream the picture was coded in
  int width, height;
  uint32_t id;  // what its cells spell (ReadPictureId)
  int qp;       // mean quantiser over its macroblocks, -1 when the decoder does not say
};

class StressDecoder {
 public:
  StressDecoder();
  ~StressDecoder();
  StressDecoder(const StressDecoder&) = delete;
  StressDecoder& operator=(const StressDecoder&) = delete;

  void Decode(const uint8_t* data, size_t size, int64_t tag, std::vector<StressPictureOut>* out);
  void Finish(std::vector<StressPictureOut>* out);  // the pictures still held

  int Errors() const { return errors; }
  const std::string& FirstError() const { return firstError; }
  void NoteError(const std::string& what);

 private:
  struct Impl;
  void Receive(std::vector<StressPictureOut>* out);
  std::unique_ptr<Impl> impl;
  int errors = 0;
  std::string firstError;
};

// Whether an Annex B access unit holds an IDR slice (a stream can begin there).
bool HasIdrSlice(const uint8_t* data, size_t size);

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_RELIABILITY_STRESS_DECODER_H

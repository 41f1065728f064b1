// The video signal description (mfxExtVideoSignalInfo) through the runtime:
// each code reaches the stream's VUI as a decoder reads it, a caller that
// sends none (or says "unspecified") gets the headers it always got, and codes
// no stream of this encoder may carry are corrected, never written.
#include <gtest/gtest.h>
#include <string.h>

#include "tests/support/h264_decoder.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

// Builds a signal record from the four values the tests vary. The rest stays zeroed, so whole
// records can be compared with memcmp.
mfxExtVideoSignalInfo SignalInfo(uint16_t fullRange, uint16_t primaries, uint16_t transfer, uint16_t matrix) {
  mfxExtVideoSignalInfo s{};
  s.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
  s.Header.BufferSz = sizeof(s);
  s.VideoFormat = 5;  // unspecified
  s.VideoFullRange = fullRange;
  // Code 2 means unspecified in all three tables, so the description counts as present once one
  // code differs. (1, 2, 2, 2) therefore gives the full range alone with the flag at 0, while (0,
  // 9, 2, 2) sets the flag.
  s.ColourDescriptionPresent = primaries != 2 || transfer != 2 || matrix != 2;
  s.ColourPrimaries = primaries;
  s.TransferCharacteristics = transfer;
  s.MatrixCoefficients = matrix;
  return s;
}

// Two pictures of the ordinary stream at 64 x 64, with `ext` attached.
struct Coded {
  // Check this first: when Init fails, the frames stay empty and the facts keep their defaults.
  mfxStatus init = MFX_ERR_NONE;
  std::vector<CodedOutput> frames;
  StreamFacts facts;
};

// Runs one whole session: Init, two pictures, drain, then a decode of everything that came out. A
// null `ext` leaves the parameters without a buffer list, which gives the baseline stream.
Coded Encode(mfxExtBuffer* ext) {
  Coded coded;
  Session s;
  mfxVideoParam par = OrdinaryParams(64, 64);
  // The parameters only point at this array, so it has to live as long as `par` is in use, past
  // Init and through the encoding.
  mfxExtBuffer* list[] = {ext};
  if (ext) {
    par.ExtParam = list;
    par.NumExtParam = 1;
  }
  coded.init = MFXVideoENCODE_Init(s.Handle(), &par);
  // Errors are negative and warnings positive, so a stream opened with a warning is still encoded
  // and decoded.
  if (coded.init < MFX_ERR_NONE) return coded;
  mfxStatus status = MFX_ERR_NONE;
  coded.frames = EncodeAndDrain(s.Handle(), par, 2, &status);
  // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and this
  // function returns one.
  EXPECT_EQ(status, MFX_ERR_NONE);
  H264Decoder decoder;
  for (const CodedOutput& f : coded.frames) decoder.Feed(f.bytes.data(), f.bytes.size());
  decoder.Finish();
  EXPECT_EQ(decoder.Errors(), 0);
  coded.facts = decoder.Facts();
  return coded;
}

// libavcodec's names for the range: 1 limited, 2 full.
constexpr int kLimited = 1, kFull = 2;

// Sends one combination at a time and reads it back from the decoded stream. Where a single code
// is set and its neighbours stay at 2, a code written to the wrong field fails two of the checks
// below.
TEST(RuntimeSignal, EveryCodeReachesTheStream) {
  struct Case {
    uint16_t fullRange, primaries, transfer, matrix;
  };
  // The first case has no colour description, so the range must arrive without one. The other two
  // send the same BT.709 codes under each range.
  std::vector<Case> cases = {{1, 2, 2, 2}, {0, 1, 1, 1}, {1, 1, 1, 1}};
  // Every code libx264 names in each table (GBR, the identity matrix, is for
  // 4:4:4 alone), with the other two unspecified.
  for (uint16_t p : {1, 4, 5, 6, 7, 8, 9, 10, 11, 12}) cases.push_back({0, p, 2, 2});
  // Transfer and matrix start at 4: 1 is covered by the cases above, 2 is unspecified and 3 is
  // reserved.
  for (uint16_t t = 4; t <= 18; ++t) cases.push_back({0, 2, t, 2});
  for (uint16_t m = 4; m <= 14; ++m) cases.push_back({0, 2, 2, m});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.fullRange << ", primaries " << c.primaries
                                    << ", transfer " << c.transfer << ", matrix " << c.matrix);
    mfxExtVideoSignalInfo signal = SignalInfo(c.fullRange, c.primaries, c.transfer, c.matrix);
    const Coded coded = Encode(&signal.Header);
    ASSERT_EQ(coded.init, MFX_ERR_NONE);
    // The record's range is a 0 or 1 flag while libavcodec counts from 1, hence the mapping. The
    // colour codes share one numbering and compare directly.
    EXPECT_EQ(coded.facts.colourRange, c.fullRange ? kFull : kLimited);
    EXPECT_EQ(coded.facts.colourPrimaries, c.primaries);
    EXPECT_EQ(coded.facts.transfer, c.transfer);
    EXPECT_EQ(coded.facts.matrix, c.matrix);
  }
}

// Takes the parameter sets of a stream made without the buffer as the reference and expects the
// same bytes for both ways of saying "unspecified".
TEST(RuntimeSignal, NoDescriptionOrAnUnspecifiedOneKeepsTheHeaders) {
  const Coded plain = Encode(nullptr);
  ASSERT_EQ(plain.init, MFX_ERR_NONE);
  ASSERT_FALSE(plain.frames.empty());
  EXPECT_EQ(plain.facts.colourRange, 0) << "no signal type in the stream";
  const auto headers = ParameterSets(plain.frames[0].bytes);
  // One sequence and one picture parameter set.
  ASSERT_EQ(headers.size(), 2u);

  mfxExtVideoSignalInfo unspecified = SignalInfo(0, 2, 2, 2);
  mfxExtVideoSignalInfo describedAsUnspecified = unspecified;
  // SignalInfo leaves the flag at 0 for three codes of 2, so it is set by hand to cover a
  // description that is present but says nothing.
  describedAsUnspecified.ColourDescriptionPresent = 1;
  for (mfxExtVideoSignalInfo* signal : {&unspecified, &describedAsUnspecified}) {
    SCOPED_TRACE(testing::Message() << "description present " << signal->ColourDescriptionPresent);
    const Coded coded = Encode(&signal->Header);
    ASSERT_EQ(coded.init, MFX_ERR_NONE);
    ASSERT_FALSE(coded.frames.empty());
    EXPECT_EQ(ParameterSets(coded.frames[0].bytes), headers);
  }
}

// Each case breaks one field of a valid record. Query must warn and return the corrected record,
// and Init must open with the same warning, both leaving the caller's input as it was.
TEST(RuntimeSignal, CodesNoStreamMayCarryAreCorrectedInTheAnswerOnly) {
  struct Case {
    const char* name;
    mfxExtVideoSignalInfo in, out;
  };
  mfxExtVideoSignalInfo base = SignalInfo(0, 1, 1, 1);
  std::vector<Case> cases;
  // Both records start from `base`, so a field that neither lambda touches must come back
  // unchanged.
  auto add = [&](const char* name, auto change, auto corrected) {
    Case c{name, base, base};
    change(c.in);
    corrected(c.out);
    cases.push_back(c);
  };
  add(
      "identity matrix on 4:2:0", [](auto& s) { s.MatrixCoefficients = 0; },
      [](auto& s) { s.MatrixCoefficients = 2; });
  add(
      "reserved primaries", [](auto& s) { s.ColourPrimaries = 3; }, [](auto& s) { s.ColourPrimaries = 2; });
  add(
      "primaries past the table", [](auto& s) { s.ColourPrimaries = 22; },
      [](auto& s) { s.ColourPrimaries = 2; });
  add(
      "transfer past the table", [](auto& s) { s.TransferCharacteristics = 19; },
      [](auto& s) { s.TransferCharacteristics = 2; });
  add(
      "matrix past the table", [](auto& s) { s.MatrixCoefficients = 15; },
      [](auto& s) { s.MatrixCoefficients = 2; });
  add(
      "video format", [](auto& s) { s.VideoFormat = 6; }, [](auto& s) { s.VideoFormat = 5; });
  // A range that is neither 0 nor 1 counts as full: 7 comes back as 1, not 0.
  add(
      "range", [](auto& s) { s.VideoFullRange = 7; }, [](auto& s) { s.VideoFullRange = 1; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    mfxVideoParam in = OrdinaryParams(64, 64);
    mfxExtVideoSignalInfo inSignal = c.in;
    mfxExtBuffer* inList[] = {&inSignal.Header};
    in.ExtParam = inList;
    in.NumExtParam = 1;
    // This copies the list pointer too, so `out` needs its own list below; otherwise Query would
    // write its answer into the input record.
    mfxVideoParam out = in;
    // Starts with values that differ from the expected answer in every case, so a match shows that
    // Query wrote the record.
    mfxExtVideoSignalInfo outSignal = SignalInfo(0, 2, 2, 2);
    mfxExtBuffer* outList[] = {&outSignal.Header};
    out.ExtParam = outList;
    EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
    EXPECT_EQ(memcmp(&outSignal, &c.out, sizeof outSignal), 0);
    EXPECT_EQ(memcmp(&inSignal, &c.in, sizeof inSignal), 0) << "the caller's own buffer is not written";
    EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &in), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
    EXPECT_EQ(memcmp(&inSignal, &c.in, sizeof inSignal), 0);
  }

  // Without the description present its codes are not read.
  Session s;
  mfxVideoParam in = OrdinaryParams(64, 64);
  mfxExtVideoSignalInfo signal = SignalInfo(1, 2, 2, 2);
  // Set after SignalInfo has worked out the flag, which therefore stays 0. With the flag at 1, the
  // matrix code 0 would bring the warning seen in the first case above.
  signal.ColourPrimaries = signal.TransferCharacteristics = signal.MatrixCoefficients = 0;
  mfxExtBuffer* list[] = {&signal.Header};
  in.ExtParam = list;
  in.NumExtParam = 1;
  mfxVideoParam out = in;
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), MFX_ERR_NONE);
}

// For the same bad list Query answers "unsupported" and Init "invalid parameter". The refused
// Inits must also leave the session usable, since the last one opens on it.
TEST(RuntimeSignal, ABufferShorterThanItsRecordIsRefusedAndUnknownKindsAreIgnored) {
  Session s;
  mfxVideoParam par = OrdinaryParams(64, 64);
  mfxExtVideoSignalInfo signal = SignalInfo(1, 1, 1, 1);
  // Two bytes short cuts off the last 16-bit field, the matrix code.
  signal.Header.BufferSz = sizeof(signal) - 2;
  mfxExtBuffer* list[] = {&signal.Header};
  par.ExtParam = list;
  par.NumExtParam = 1;
  mfxVideoParam out = par;
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &par, &out), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_INVALID_VIDEO_PARAM);

  // A count without a list is refused, by Query too, which has nothing to
  // write back then.
  par.ExtParam = nullptr;
  // Copied again so that `out` loses its list as well; the count of 1 remains in both.
  out = par;
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &par, &out), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_INVALID_VIDEO_PARAM);

  // A kind this runtime does not read (and a null entry) opens as without it.
  mfxExtCodingOption2 option2{};
  option2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
  option2.Header.BufferSz = sizeof(option2);
  mfxExtBuffer* others[] = {nullptr, &option2.Header};
  par.ExtParam = others;
  par.NumExtParam = 2;
  EXPECT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
}

// Checks that the description in force can be read back, and that a Reset replaces it in the
// pictures that follow.
TEST(RuntimeSignal, GetVideoParamAndResetCarryTheDescription) {
  Session s;
  mfxVideoParam par = OrdinaryParams(64, 64);
  mfxExtVideoSignalInfo signal = SignalInfo(1, 9, 16, 9);  // full-range BT.2020 PQ
  mfxExtBuffer* list[] = {&signal.Header};
  par.ExtParam = list;
  par.NumExtParam = 1;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);

  mfxVideoParam now{};
  mfxExtVideoSignalInfo inForce{};
  // The caller supplies the buffer with only its header filled in; the id and size tell
  // GetVideoParam which record to write and how much room it has.
  inForce.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
  inForce.Header.BufferSz = sizeof(inForce);
  mfxExtBuffer* nowList[] = {&inForce.Header};
  now.ExtParam = nowList;
  now.NumExtParam = 1;
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
  EXPECT_EQ(memcmp(&inForce, &signal, sizeof signal), 0);

  EncodeRun run(s.Handle(), par);
  // Draining before the Reset leaves no picture pending, so outputs 0 and 1 belong to the old
  // description and 2 and 3 to the new one.
  ASSERT_EQ(run.EncodeAndDrain(2), MFX_ERR_NONE);
  // `par` still points at this record through `list`, so overwriting it is enough to change what
  // Reset receives.
  signal = SignalInfo(0, 1, 1, 1);
  ASSERT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_ERR_NONE);
  ASSERT_EQ(run.EncodeAndDrain(2, 2), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 4u);
  // Separate decoders keep the facts of the two halves apart. The second starts without earlier
  // headers, so the output after the Reset must carry its own parameter sets.
  H264Decoder before, after;
  for (size_t i = 0; i < 2; ++i) before.Feed(run.out[i].bytes.data(), run.out[i].bytes.size());
  for (size_t i = 2; i < 4; ++i) after.Feed(run.out[i].bytes.data(), run.out[i].bytes.size());
  before.Finish();
  after.Finish();
  EXPECT_EQ(before.Facts().colourRange, kFull);
  EXPECT_EQ(before.Facts().transfer, 16);
  EXPECT_EQ(after.Facts().colourRange, kLimited);
  EXPECT_EQ(after.Facts().transfer, 1);
}

}  // namespace
}  // namespace kestrel_test

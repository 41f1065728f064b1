// The colour description through the shipped library: each row reaches the
// stream's VUI as a decoder reads it, unspecified leaves the stream's bytes
// as they were, and values outside a row are refused.
#include "tests/support/e2e_support.h"

namespace {

// libavcodec's names for the range: 0 none said, 1 limited, 2 full.
constexpr int kNone = 0, kLimited = 1, kFull = 2;

// Sets the colour properties on a real encoder and judges them by what a decoder reads back, by
// the bytes of the whole stream, or by the status of the call. Encode runs one short NV12 stream
// for a set of properties and returns it decoded; the flush has to come before the outputs are
// read, since frames may still be held in the encoder. The byte comparison makes its own runs,
// because it needs the coded stream and not the pictures. The refusal test never starts the
// encoder.
StreamRun Encode(const std::vector<Property>& properties, int frames = 2) {
  EncodeRun run;
  run.Configure(KestrelInputFormatNV12, 176, 144, properties);
  EXPECT_EQ(run.encoder->Start(), S_OK);
  run.Frames(0, frames);
  EXPECT_EQ(run.encoder->Flush(), S_OK);
  return DecodeOutputs(run.host.outputs);
}

// The range has its own expected column because it does not always come back as set: with the
// BT.709 codes and no range given, the decoder reports limited. The other three codes must return
// unchanged.
TEST(Colour, EachRowReachesTheStream) {
  struct Case {
    const char* name;
    int32_t range, primaries, transfer, matrix;
    int expectedRange;
  };
  // The plain 2 in the columns for primaries, transfer and matrix is the code for unspecified.
  const Case cases[] = {
      {"unspecified", H264ColourRangeUnspecified, 2, 2, 2, kNone},
      {"full range alone", H264ColourRangeFull, 2, 2, 2, kFull},
      {"bt709, limited", H264ColourRangeLimited, H264PrimariesBT709, H264TransferBT709, H264MatrixBT709,
       kLimited},
      {"bt709, full", H264ColourRangeFull, H264PrimariesBT709, H264TransferBT709, H264MatrixBT709, kFull},
      {"bt709, range unspecified", H264ColourRangeUnspecified, H264PrimariesBT709, H264TransferBT709,
       H264MatrixBT709, kLimited},
      {"pal", H264ColourRangeLimited, H264PrimariesBT470BG, H264TransferSMPTE170M, H264MatrixBT470BG,
       kLimited},
      {"ntsc", H264ColourRangeLimited, H264PrimariesSMPTE170M, H264TransferSMPTE170M, H264MatrixSMPTE170M,
       kLimited},
      {"hdr10", H264ColourRangeLimited, H264PrimariesBT2020, H264TransferSMPTE2084, H264MatrixBT2020NC,
       kLimited},
      {"hlg", H264ColourRangeLimited, H264PrimariesBT2020, H264TransferARIBSTDB67, H264MatrixBT2020NC,
       kLimited},
      {"srgb, full", H264ColourRangeFull, H264PrimariesBT709, H264TransferIEC61966_2_1, H264MatrixBT709,
       kFull},
      {"ycgco", H264ColourRangeFull, 2, 2, H264MatrixYCgCo, kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamRun stream = Encode({{&H264PropColourRange, c.range},
                                     {&H264PropColourPrimaries, c.primaries},
                                     {&H264PropTransferCharacteristics, c.transfer},
                                     {&H264PropMatrixCoefficients, c.matrix}});
    EXPECT_EQ(stream.decodeErrors, 0);
    // Matches the two frames that Encode submits by default.
    ExpectOwnStamps(stream, 2);
    EXPECT_EQ(stream.facts.colourRange, c.expectedRange);
    EXPECT_EQ(stream.facts.colourPrimaries, c.primaries);
    EXPECT_EQ(stream.facts.transfer, c.transfer);
    EXPECT_EQ(stream.facts.matrix, c.matrix);
  }
}

// A host that never sets the rows, or sets them to unspecified, gets the
// bytes it always got; so does limited range alone, which libx264 does not
// write (a decoder takes limited where nothing is said). One processor: the
// bytes repeat only there.
TEST(Colour, UnspecifiedLeavesTheBytesAsTheyWere) {
  // Must stay alive for the whole test, since every stream compared below has to be made on the
  // one processor.
  OneProcessor pin;
  ASSERT_TRUE(pin.Pinned());
  const int frames = 12;
  // Each call builds a new encoder, so nothing carries over from one property set to the next. The
  // checks inside are EXPECT, because ASSERT returns without a value and this function returns the
  // stream.
  const auto bytes = [&](const std::vector<Property>& properties) {
    EncodeRun run;
    run.Configure(KestrelInputFormatYUY2, 320, 240, properties);
    EXPECT_EQ(run.encoder->Start(), S_OK);
    run.Frames(0, frames);
    EXPECT_EQ(run.encoder->Flush(), S_OK);
    EXPECT_EQ(run.host.outputs.size(), static_cast<size_t>(frames));
    return run.host.Stream();
  };
  const std::vector<uint8_t> plain = bytes({});
  // Two empty streams would compare equal, so an empty one has to stop the test here.
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(bytes({{&H264PropColourRange, H264ColourRangeUnspecified},
                   {&H264PropColourPrimaries, H264PrimariesUnspecified},
                   {&H264PropTransferCharacteristics, H264TransferUnspecified},
                   {&H264PropMatrixCoefficients, H264MatrixUnspecified}}),
            plain);
  EXPECT_EQ(bytes({{&H264PropColourRange, H264ColourRangeLimited}}), plain);
  EXPECT_NE(bytes({{&H264PropColourRange, H264ColourRangeFull}}), plain) << "the check can tell";
}

TEST(Colour, ValuesOutsideTheRowsAreRefusedAndChangeNothing) {
  CKestrel* encoder = CreateKestrel(0, 0);
  ASSERT_NE(encoder, nullptr);
  // Each list holds values just outside its row or codes in a gap within it, such as 3 for the
  // primaries, where 2 and 4 are valid.
  const struct {
    const GUID* key;
    int32_t refused[4];
  } cases[] = {
      {&H264PropColourRange, {3, -1, 255, 16}},
      {&H264PropColourPrimaries, {0, 3, 13, 22}},
      {&H264PropTransferCharacteristics, {0, 3, 19, -1}},
      {&H264PropMatrixCoefficients, {0, 3, 15, -1}},
  };
  for (const auto& c : cases) {
    int32_t before = -7;
    ASSERT_EQ(encoder->GetProperty(c.key, &before), S_OK);
    // No row here accepts -7, so a call that answered S_OK without writing its result would show
    // up against the expected 2.
    int32_t fallback = -7;
    ASSERT_EQ(encoder->GetPropertyDefault(c.key, &fallback), S_OK);
    EXPECT_EQ(fallback, 2) << "unspecified by default";
    for (int32_t value : c.refused) {
      EXPECT_EQ(encoder->SetProperty(c.key, &value), E_INVALIDARG) << value;
      int32_t now = -7;
      ASSERT_EQ(encoder->GetProperty(c.key, &now), S_OK);
      // The status alone is not enough: a refused value must not have reached the settings either.
      EXPECT_EQ(now, before);
    }
  }
  DeleteKestrel(encoder);
}

}  // namespace

// Encoding through the dispatcher and the runtime, checked by decoding.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/support/h264_decoder.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

// Luma PSNR every decoded picture must reach. The test pictures are smooth
// and the rates generous, so a good encode sits far above it; lost, shifted or
// swapped pictures fall far below.
constexpr double kPsnrFloor = 28.0;

// What came out of one decode, with pictures in display order: the tests compare pictures[i] with
// the picture submitted as number i.
struct Decoded {
  std::vector<DecodedPicture> pictures;
  StreamFacts facts;
  int errors = 0;
};

// Feeds the frames in the order the encoder gave them out, which is coded order when there are B
// frames. Finish comes before the getters, so that pictures still waiting for reordering are
// counted as well.
Decoded DecodeAll(const std::vector<CodedOutput>& frames) {
  H264Decoder decoder;
  for (const CodedOutput& f : frames) decoder.Feed(f.bytes.data(), f.bytes.size());
  decoder.Finish();
  return Decoded{decoder.Pictures(), decoder.Facts(), decoder.Errors()};
}

// Matches decoded picture i with source picture i, so the run must have submitted pictures 0 to
// count - 1 without gaps. A failed ASSERT here returns from this helper only; the calling test
// goes on after it.
void ExpectPictures(const Decoded& d, EncodeRun& run, const mfxFrameInfo& fi, uint32_t count) {
  EXPECT_EQ(d.errors, 0);
  ASSERT_EQ(d.pictures.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(d.pictures[i].width, fi.CropW);
    ASSERT_EQ(d.pictures[i].height, fi.CropH);
    // The decoder gives back only the crop rectangle, so the reference has to start at its top
    // left corner. With CropX 8 and CropY 6 that is six rows of Pitch() bytes plus 8. size_t keeps
    // the product from being computed in a narrower type.
    const uint8_t* luma = run.source.Luma(i).data() + size_t(fi.CropY) * run.source.Pitch() + fi.CropX;
    EXPECT_GT(LumaPsnr(d.pictures[i], luma, run.source.Pitch()), kPsnrFloor) << "picture " << i;
  }
}

// Checks the measure the other tests rest on: if neighbouring source pictures scored above the
// floor against each other, a swap or a lost picture would go unnoticed in ExpectPictures.
TEST(RuntimeEncode, PsnrFloorTellsNeighbouringPicturesApart) {
  // A picture decoded in the wrong place must fall under the floor.
  PictureSource source(320, 240);
  DecodedPicture next;
  next.width = 320;
  next.height = 240;
  // Picture i + 1 plays the part of the decoded picture and is scored against source picture i,
  // which is what a shift by one would look like.
  for (uint32_t i = 0; i < 3; ++i) {
    next.y.clear();
    for (uint32_t r = 0; r < 240; ++r) {
      // Source rows lie Pitch() bytes apart, while the decoded picture built here is packed, so
      // only the first 320 bytes of each row are taken.
      const uint8_t* row = source.Luma(i + 1).data() + r * source.Pitch();
      next.y.insert(next.y.end(), row, row + 320);
    }
    // Five dB below the floor, so 23 dB, leaves a margin between a misplaced picture and one that
    // only just fails.
    EXPECT_LT(LumaPsnr(next, source.Luma(i).data(), source.Pitch()), kPsnrFloor - 5) << i;
  }
}

// One variation of the ordinary parameters. The change is a plain function pointer, so the lambdas
// in the table must not capture anything.
struct StreamCase {
  const char* name;
  void (*change)(mfxVideoParam&);
};

// Each case changes the ordinary parameters; all must decode frame for frame
// at the cropped size with the pictures where they belong.
const StreamCase kStreamCases[] = {
    {"ordinary", [](mfxVideoParam&) {}},
    {"cropped inside the surface",
     [](mfxVideoParam& p) {
       // The rectangle stays inside the 320 x 240 surface: 8 + 296 = 304 and 6 + 226 = 232. The
       // values are even because 4:2:0 chroma has one sample for two luma samples each way. 226 is
       // no multiple of 16, so the stream has to carry cropping of its own.
       p.mfx.FrameInfo.CropX = 8;
       p.mfx.FrameInfo.CropY = 6;
       p.mfx.FrameInfo.CropW = 296;
       p.mfx.FrameInfo.CropH = 226;
     }},
    {"no B frames", [](mfxVideoParam& p) { p.mfx.GopRefDist = 1; }},
    {"baseline",
     [](mfxVideoParam& p) {
       p.mfx.CodecProfile = MFX_PROFILE_AVC_BASELINE;
       // Baseline has no B slices, so the distance between reference pictures must be 1.
       p.mfx.GopRefDist = 1;
     }},
    {"fastest", [](mfxVideoParam& p) { p.mfx.TargetUsage = 7; }},
    {"constant QP",
     [](mfxVideoParam& p) {
       // The QP fields share storage with the rate fields in mfxInfoMFX: QPP is TargetKbps and QPB
       // is MaxKbps. The method therefore decides how the numbers are read, and setting the QPs
       // overwrites the ordinary rates.
       p.mfx.RateControlMethod = MFX_RATECONTROL_CQP;
       p.mfx.QPI = 22;
       p.mfx.QPP = 24;
       p.mfx.QPB = 26;
     }},
    {"CBR",
     [](mfxVideoParam& p) {
       p.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
       p.mfx.TargetKbps = 600;
     }},
    {"two slices, two threads",
     [](mfxVideoParam& p) {
       p.mfx.NumSlice = 2;
       p.mfx.NumThread = 2;
     }},
    {"everything left to the runtime",
     [](mfxVideoParam& p) {
       // Zero means "not specified" for these fields, so the runtime has to pick values that work
       // together.
       p.mfx.TargetUsage = 0;
       p.mfx.GopPicSize = 0;
       p.mfx.GopRefDist = 0;
       p.mfx.NumRefFrame = 0;
     }},
};

TEST(RuntimeEncode, StreamsDecodeFrameForFrame) {
  const uint32_t count = 24;
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    Session s;
    mfxVideoParam par = OrdinaryParams();
    c.change(par);
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    // The run is built after Init because it drives the session's open encoder. It also keeps the
    // source pictures that ExpectPictures compares with.
    EncodeRun run(s.Handle(), par);
    ASSERT_EQ(run.EncodeAndDrain(count), MFX_ERR_NONE);
    // Checked before decoding, so that a lost frame shows up as an encoder fault and not as a
    // decoder one.
    ASSERT_EQ(run.out.size(), count);
    mfxFrameInfo fi = par.mfx.FrameInfo;
    ExpectPictures(DecodeAll(run.out), run, fi, count);
  }
}

TEST(RuntimeEncode, TimeStampsComeBackExactlyOnceWithBFrames) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  // A distance of 4 leaves room for three B frames between reference pictures, and the strict flag
  // tells the encoder to keep to the given structure.
  par.mfx.GopRefDist = 4;
  par.mfx.GopOptFlag = MFX_GOP_STRICT;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  const uint32_t count = 30;
  uint32_t buffered = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const mfxStatus st = run.Submit(i);
    ASSERT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_MORE_DATA) << st;
    // The comparison adds 1 for each picture that was taken in without a frame coming out.
    buffered += st == MFX_ERR_MORE_DATA;
  }
  EXPECT_GT(buffered, 0u);  // B frames hold pictures back
  const size_t beforeDrain = run.out.size();
  ASSERT_EQ(run.DrainAll(), MFX_ERR_NONE);
  // Every submission either brought one frame or added one to the backlog, so the drain must
  // return exactly the backlog. If 3 of the 30 calls were buffered, 27 frames would be out before
  // the drain and 3 would follow.
  EXPECT_EQ(run.out.size() - beforeDrain, buffered);  // one delayed frame per drain call
  ASSERT_EQ(run.out.size(), count);

  std::set<uint64_t> stamps;
  bool sawB = false;
  // Starts at the lowest value so that the first frame passes even with a negative decode time,
  // which reordering can produce.
  int64_t lastDts = INT64_MIN;
  for (const CodedOutput& o : run.out) {
    stamps.insert(o.timeStamp);
    sawB |= (o.frameType & MFX_FRAMETYPE_B) != 0;
    // A frame cannot be shown before it is decoded. The stamp is cast to signed because a negative
    // decode time compared as unsigned would look huge.
    EXPECT_LE(o.decodeTimeStamp, int64_t(o.timeStamp));
    EXPECT_GT(o.decodeTimeStamp, lastDts);
    lastDts = o.decodeTimeStamp;
  }
  EXPECT_TRUE(sawB);
  // There are 30 frames, so 30 different stamps rule out duplicates; the loop below then shows
  // that they are the stamps submitted.
  ASSERT_EQ(stamps.size(), count);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(stamps.count(StampOf(i)), 1u) << i;
  // The frame that carries a stamp is the picture submitted with it: the
  // first frame out is the first picture, an IDR picture.
  EXPECT_EQ(run.out[0].timeStamp, StampOf(0));
  EXPECT_TRUE(run.out[0].frameType & MFX_FRAMETYPE_IDR);
}

// Counts the pictures by parsing the Annex B bytes directly, without the decoder, which would not
// show how pictures are spread over the output buffers.
TEST(RuntimeEncode, EachFrameHoldsOnePicture) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  ASSERT_EQ(run.EncodeAndDrain(20), MFX_ERR_NONE);
  for (const CodedOutput& o : run.out) {
    // A picture starts with the slice whose first macroblock is 0, coded
    // ue(0) = a single 1 bit.
    int pictures = 0;
    const std::vector<uint8_t>& b = o.bytes;
    // The bound keeps b[i + 4], the first byte after the NAL header, inside the frame. A four-byte
    // start code is found too, through its last three bytes.
    for (size_t i = 0; i + 4 < b.size(); ++i) {
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
        // The low five bits of the header are the NAL unit type: 1 is a slice of a non-IDR
        // picture, 5 a slice of an IDR picture. Further slices of the same picture start at a
        // macroblock above 0, so their first bit is 0 and they are not counted.
        const int type = b[i + 3] & 0x1F;
        if ((type == 1 || type == 5) && (b[i + 4] & 0x80)) ++pictures;
        // Together with the loop's own step this moves on to the NAL header.
        i += 2;
      }
    }
    EXPECT_EQ(pictures, 1) << o.timeStamp;
  }
}

// Frame rate and sample aspect ratio as given to Init; 0:0 means that no aspect ratio is
// specified.
struct VuiCase {
  uint16_t fpsN, fpsD, sarW, sarH;
};

TEST(RuntimeEncode, FrameRateAndAspectRatioReachTheVui) {
  const VuiCase cases[] = {{30, 1, 1, 1}, {30000, 1001, 12, 11}, {25, 1, 16, 11}, {60, 1, 0, 0}};
  for (const VuiCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fpsN << "/" << c.fpsD << " sar " << c.sarW << ":" << c.sarH);
    Session s;
    mfxVideoParam par = OrdinaryParams(176, 144);
    par.mfx.FrameInfo.FrameRateExtN = c.fpsN;
    par.mfx.FrameInfo.FrameRateExtD = c.fpsD;
    par.mfx.FrameInfo.AspectRatioW = c.sarW;
    par.mfx.FrameInfo.AspectRatioH = c.sarH;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    mfxStatus st;
    const Decoded d = DecodeAll(EncodeAndDrain(s.Handle(), par, 6, &st));
    ASSERT_EQ(st, MFX_ERR_NONE);
    ASSERT_EQ(d.pictures.size(), 6u);
    // Compares the fractions by cross multiplication, since the stream may express the same rate
    // with other terms: 60000/2002 would match 30000/1001. The 64-bit type gives the products
    // room.
    EXPECT_EQ(int64_t(d.facts.fpsNum) * c.fpsD, int64_t(c.fpsN) * d.facts.fpsDen);
    if (c.sarW) {
      EXPECT_EQ(d.facts.sarNum * c.sarH, d.facts.sarDen * c.sarW);
    } else {
      EXPECT_EQ(d.facts.sarNum, 0);
    }
    EXPECT_EQ(d.facts.width, 176);
    EXPECT_EQ(d.facts.height, 144);
  }
}

// A zero profile or level leaves the choice to the runtime. decodedProfile is the profile_idc
// expected in the stream: 66 baseline, 77 main, 100 high.
struct ProfileCase {
  uint16_t profile, level;
  int decodedProfile;
};

TEST(RuntimeEncode, ProfileAndLevelAsTheDecoderSeesThem) {
  const ProfileCase cases[] = {
      {0, 0, 100},
      {MFX_PROFILE_AVC_BASELINE, 0, 66},
      {MFX_PROFILE_AVC_CONSTRAINED_BASELINE, MFX_LEVEL_AVC_3, 66},
      {MFX_PROFILE_AVC_MAIN, MFX_LEVEL_AVC_31, 77},
      {MFX_PROFILE_AVC_HIGH, MFX_LEVEL_AVC_4, 100},
      {MFX_PROFILE_AVC_HIGH, MFX_LEVEL_AVC_21, 100},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "profile " << c.profile << " level " << c.level);
    Session s;
    mfxVideoParam par = OrdinaryParams();
    par.mfx.CodecProfile = c.profile;
    par.mfx.CodecLevel = c.level;
    // Both baseline variants exclude B frames, so the ordinary distance must not be left in place
    // for them.
    if (c.decodedProfile == 66) par.mfx.GopRefDist = 1;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    mfxVideoParam now{};
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
    mfxStatus st;
    const Decoded d = DecodeAll(EncodeAndDrain(s.Handle(), par, 4, &st));
    ASSERT_EQ(st, MFX_ERR_NONE);
    EXPECT_EQ(d.facts.profile, c.decodedProfile);
    // The API keeps constraint flags above the low byte of the profile. Constrained baseline is 66
    // plus such a flag, and the mask brings it back to 66.
    EXPECT_EQ(now.mfx.CodecProfile & 0xFF, c.decodedProfile);
    EXPECT_EQ(d.facts.level, now.mfx.CodecLevel);
    // 320 x 240 at 30 frames per second with a 400 kbit/s peak fits 1.3.
    EXPECT_EQ(d.facts.level, c.level ? int(c.level) : int(MFX_LEVEL_AVC_13));
  }
}

TEST(RuntimeEncode, FieldOrderIsSignalled) {
  for (uint16_t picStruct : {MFX_PICSTRUCT_FIELD_TFF, MFX_PICSTRUCT_FIELD_BFF}) {
    SCOPED_TRACE(picStruct);
    Session s;
    // Interlaced coding needs a height that is a multiple of 32, so that each field is made of
    // whole macroblock rows. 256 fits and the usual 240 does not.
    mfxVideoParam par = OrdinaryParams(320, 256);
    par.mfx.FrameInfo.PicStruct = picStruct;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par);
    ASSERT_EQ(run.EncodeAndDrain(8), MFX_ERR_NONE);
    const Decoded d = DecodeAll(run.out);
    ExpectPictures(d, run, par.mfx.FrameInfo, 8);
    for (const DecodedPicture& p : d.pictures) {
      EXPECT_TRUE(p.interlaced);
      EXPECT_EQ(p.topFieldFirst, picStruct == MFX_PICSTRUCT_FIELD_TFF);
    }
  }
}

// The counterpart of the field order test: the same decoder flag must stay false for the ordinary
// parameters.
TEST(RuntimeEncode, ProgressiveIsNotInterlaced) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxStatus st;
  const Decoded d = DecodeAll(EncodeAndDrain(s.Handle(), par, 4, &st));
  for (const DecodedPicture& p : d.pictures) EXPECT_FALSE(p.interlaced);
}

struct GopCase {
  uint16_t gopPicSize, gopRefDist, idrInterval;
};

TEST(RuntimeEncode, KeyFramesAndBFramesFollowTheGop) {
  const GopCase cases[] = {{10, 1, 0}, {10, 3, 0}, {8, 2, 1}, {12, 4, 2}};
  const uint32_t count = 36;
  for (const GopCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "gop " << c.gopPicSize << " refdist " << c.gopRefDist << " idr "
                                    << c.idrInterval);
    Session s;
    mfxVideoParam par = OrdinaryParams();
    par.mfx.GopPicSize = c.gopPicSize;
    par.mfx.GopRefDist = c.gopRefDist;
    par.mfx.IdrInterval = c.idrInterval;
    // The loop below expects exact positions. Strict holds the encoder to the given distances, and
    // closed keeps B frames from referring across the start of a GOP.
    par.mfx.GopOptFlag = MFX_GOP_STRICT | MFX_GOP_CLOSED;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par);
    ASSERT_EQ(run.EncodeAndDrain(count), MFX_ERR_NONE);
    const Decoded d = DecodeAll(run.out);
    ASSERT_EQ(d.pictures.size(), count);
    // Frames come out in coded order but the GOP is checked in display order, so the types are
    // looked up by time stamp.
    std::map<uint64_t, uint16_t> typeOfStamp;
    for (const CodedOutput& o : run.out) typeOfStamp[o.timeStamp] = o.frameType;
    bool sawB = false;
    for (uint32_t i = 0; i < count; ++i) {
      const bool gopStart = i % c.gopPicSize == 0;
      const bool idr = i % (uint32_t(c.gopPicSize) * (c.idrInterval + 1)) == 0;
      const uint16_t type = typeOfStamp[StampOf(i)];
      EXPECT_EQ(d.pictures[i].type == 'I', gopStart) << "picture " << i;
      EXPECT_EQ((type & MFX_FRAMETYPE_I) != 0, gopStart) << "picture " << i;
      EXPECT_EQ((type & MFX_FRAMETYPE_IDR) != 0, idr) << "picture " << i;
      EXPECT_EQ(d.pictures[i].keyFrame, idr) << "picture " << i;
      sawB |= d.pictures[i].type == 'B';
    }
    EXPECT_EQ(sawB, c.gopRefDist > 1);
  }
}

TEST(RuntimeEncode, DrainThenContinueStartsANewSequence) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  ASSERT_EQ(run.EncodeAndDrain(10), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 10u);
  EXPECT_EQ(run.DrainOne(), MFX_ERR_MORE_DATA);  // drained stays drained
  // The second argument is the number of the first picture, so the source and the stamps carry on
  // at 10 instead of starting over.
  ASSERT_EQ(run.EncodeAndDrain(12, 10), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 22u);
  // The first frame after the drain opens with SPS and PPS and is IDR.
  const CodedOutput* first = nullptr;
  // Looks the frame up by its stamp instead of relying on its place in the output. The pointer
  // stays valid because nothing is added to run.out afterwards.
  for (size_t i = 10; i < run.out.size(); ++i)
    if (run.out[i].timeStamp == StampOf(10)) first = &run.out[i];
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->frameType & MFX_FRAMETYPE_IDR);
  const std::vector<int> nals = NalTypes(first->bytes);
  // NAL type 7 is the SPS and 8 the PPS.
  EXPECT_NE(std::find(nals.begin(), nals.end(), 7), nals.end());
  EXPECT_NE(std::find(nals.begin(), nals.end(), 8), nals.end());
  ExpectPictures(DecodeAll(run.out), run, par.mfx.FrameInfo, 22);
}

TEST(RuntimeEncode, InterruptedDrainLosesNothing) {
  // A host that drains partway and then submits again still gets every frame.
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.GopRefDist = 4;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  // MFX_ERR_MORE_DATA is negative and MFX_ERR_NONE is zero, so the comparison accepts both a held
  // picture and one that brought a frame.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_GE(run.Submit(i), MFX_ERR_MORE_DATA);
  // Takes out a single held frame and leaves the drain unfinished; the next submission then
  // arrives in the middle of it.
  ASSERT_EQ(run.DrainOne(), MFX_ERR_NONE);
  ASSERT_EQ(run.EncodeAndDrain(10, 10), MFX_ERR_NONE);
  // Includes the frame from the single drain call, so a picture dropped at the switch back to
  // encoding would leave fewer than 20.
  ASSERT_EQ(run.out.size(), 20u);
  ExpectPictures(DecodeAll(run.out), run, par.mfx.FrameInfo, 20);
}

// A session that says it is interactive holds no picture but its B frames:
// without them every picture brings its own frame, and each sync point
// completes without another picture (EncodeRun waits for each). The scenario
// reads back as given; one the runtime does not know is corrected to none.
TEST(RuntimeEncode, AnInteractiveSessionHoldsOnlyItsBFrames) {
  for (uint16_t bFrames : {0, 2}) {
    SCOPED_TRACE(testing::Message() << bFrames << " B");
    Session s;
    mfxVideoParam par = OrdinaryParams();
    par.AsyncDepth = 0;
    par.mfx.TargetUsage = 4;
    // The distance counts from one reference picture to the next, so it is one more than the
    // number of B frames between them.
    par.mfx.GopRefDist = uint16_t(bFrames + 1);
    mfxExtCodingOption3 option{};
    option.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
    option.Header.BufferSz = sizeof(option);
    option.ScenarioInfo = MFX_SCENARIO_VIDEO_CONFERENCE;
    // par only points at this array and at the option buffer, so both must live as long as par is
    // in use.
    mfxExtBuffer* attached[] = {&option.Header};
    par.ExtParam = attached;
    par.NumExtParam = 1;
    ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
    EncodeRun run(s.Handle(), par);
    for (uint32_t i = 0; i < 12; ++i) {
      const mfxStatus st = run.Submit(i);
      // With two B frames, pictures 0 and 1 are held and each later one releases a frame. Without
      // B frames the very first call must deliver.
      EXPECT_EQ(st, i < bFrames ? MFX_ERR_MORE_DATA : MFX_ERR_NONE) << "picture " << i;
      // Taking the maximum first keeps the unsigned subtraction from wrapping. With two B frames,
      // i = 0 gives 2 - 2 = 0, i = 2 gives 3 - 2 = 1 and i = 11 gives 10, which leaves two for the
      // drain.
      EXPECT_EQ(run.out.size(), std::max<uint32_t>(i + 1, bFrames) - bFrames);
    }
    ASSERT_EQ(run.DrainAll(), MFX_ERR_NONE);
    ExpectPictures(DecodeAll(run.out), run, par.mfx.FrameInfo, 12);

    mfxExtCodingOption3 read{};
    // The header must carry the id and size for the runtime to recognise the buffer. The scenario
    // itself starts at zero, so the value checked below has to come from the runtime.
    read.Header = option.Header;
    mfxExtBuffer* readBack[] = {&read.Header};
    mfxVideoParam now{};
    now.ExtParam = readBack;
    now.NumExtParam = 1;
    ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
    EXPECT_EQ(read.ScenarioInfo, MFX_SCENARIO_VIDEO_CONFERENCE);
  }
  Session s;
  mfxVideoParam in = OrdinaryParams();
  mfxExtCodingOption3 unknown{};
  unknown.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
  unknown.Header.BufferSz = sizeof(unknown);
  unknown.ScenarioInfo = 99;
  mfxExtBuffer* given[] = {&unknown.Header};
  in.ExtParam = given;
  in.NumExtParam = 1;
  mfxExtCodingOption3 answer{};
  answer.Header = unknown.Header;
  // Preset to something other than the expected result, so that the check fails if Query leaves
  // the field untouched.
  answer.ScenarioInfo = 5;
  mfxExtBuffer* answered[] = {&answer.Header};
  mfxVideoParam out{};
  out.ExtParam = answered;
  out.NumExtParam = 1;
  EXPECT_EQ(MFXVideoENCODE_Query(s.Handle(), &in, &out), MFX_WRN_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_EQ(answer.ScenarioInfo, MFX_SCENARIO_UNKNOWN);
  EXPECT_EQ(unknown.ScenarioInfo, 99);  // the caller's own buffer stays as it was
}

TEST(RuntimeEncode, TooSmallBitstreamKeepsTheFrame) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  // Without B frames the output order is the submission order, which the index checks at the end
  // depend on.
  par.mfx.GopRefDist = 1;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  PictureSource source(320, 240);
  OwnedSurface owned(par.mfx.FrameInfo, source.Pitch());
  // 230400 bytes, twice the size of a raw 4:2:0 picture at this resolution, so the second offer
  // has ample room.
  std::vector<uint8_t> big(320 * 240 * 3);
  std::vector<CodedOutput> out;
  const uint32_t count = 30;
  uint32_t refusals = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // One surface serves all pictures, so it must not be refilled while the encoder still holds a
    // lock on it.
    WaitUnlocked(owned.surface);
    source.Fill(i, &owned.surface);
    owned.surface.Data.TimeStamp = StampOf(i);
    // Every other call first offers 16 bytes, then the same call with room.
    for (mfxU32 room : {mfxU32(16), mfxU32(big.size())}) {
      // Even pictures are offered the small buffer first; odd ones go straight to the large one.
      if (room == 16 && i % 2) continue;
      mfxBitstream bs{};
      bs.Data = big.data();
      bs.MaxLength = room;
      mfxSyncPoint sync = nullptr;
      const mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &owned.surface, &bs, &sync);
      // A refusal must leave no trace in the bitstream or the sync point. The loop then repeats
      // the call with the same surface and the large buffer.
      if (st == MFX_ERR_NOT_ENOUGH_BUFFER) {
        EXPECT_EQ(sync, nullptr);
        EXPECT_EQ(bs.DataLength, 0u);
        ++refusals;
        continue;
      }
      // The picture has been taken in although no frame came out, so offering it again would
      // encode it twice.
      if (st == MFX_ERR_MORE_DATA) break;
      ASSERT_EQ(st, MFX_ERR_NONE);
      ASSERT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 60000), MFX_ERR_NONE);
      // The bytes are copied because the next call writes into the same buffer. Frame type and
      // decode time are not checked in this test and stay 0.
      out.push_back(CodedOutput{std::vector<uint8_t>(bs.Data, bs.Data + bs.DataLength), bs.TimeStamp, 0, 0});
      break;
    }
  }
  // A second run on the same session, used only to fetch the frames still held. They belong after
  // those already collected.
  EncodeRun drain(s.Handle(), par);
  ASSERT_EQ(drain.DrainAll(), MFX_ERR_NONE);
  out.insert(out.end(), drain.out.begin(), drain.out.end());
  EXPECT_GT(refusals, 0u);
  ASSERT_EQ(out.size(), count);
  // Had a refused call swallowed its picture or encoded it twice, the stamps from there on would
  // no longer line up.
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(out[i].timeStamp, StampOf(i));
  const Decoded d = DecodeAll(out);
  ASSERT_EQ(d.pictures.size(), count);
  for (uint32_t i = 0; i < count; ++i)
    EXPECT_GT(LumaPsnr(d.pictures[i], source.Luma(i).data(), source.Pitch()), kPsnrFloor);
}

TEST(RuntimeEncode, OutputIsAppendedAfterWhatTheBitstreamHolds) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.GopRefDist = 1;
  par.mfx.TargetUsage = 7;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  PictureSource source(320, 240);
  OwnedSurface owned(par.mfx.FrameInfo, source.Pitch());
  source.Fill(0, &owned.surface);
  // The filler makes a write outside the expected range visible; buffer[4] is checked for it
  // below.
  std::vector<uint8_t> buffer(320 * 240 * 3, 0xEE);
  memcpy(&buffer[5], "abc", 3);
  mfxBitstream bs{};
  bs.Data = buffer.data();
  bs.MaxLength = mfxU32(buffer.size());
  // The bitstream already holds bytes 5 to 7, so the new frame has to start at 5 + 3 = 8, and
  // DataLength must grow while DataOffset stays.
  bs.DataOffset = 5;
  bs.DataLength = 3;
  mfxSyncPoint sync = nullptr;
  // Expects a frame from the very first picture, which only works while these parameters cause no
  // delay.
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &owned.surface, &bs, &sync), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 60000), MFX_ERR_NONE);
  EXPECT_EQ(bs.DataOffset, 5u);
  EXPECT_GT(bs.DataLength, 3u);
  EXPECT_EQ(memcmp(&buffer[5], "abc", 3), 0);
  EXPECT_EQ(buffer[8], 0);  // start code of the frame right after
  EXPECT_EQ(buffer[4], 0xEE);
  // Without delay the frame out is this picture's, so libx264 has copied it.
  EXPECT_EQ(owned.surface.Data.Locked, 0);
}

TEST(RuntimeEncode, ForcedIdrAndStatistics) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.GopRefDist = 1;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  for (uint32_t i = 0; i < 8; ++i) {
    mfxEncodeCtrl ctrl{};
    // Zero leaves the frame type to the encoder; only picture 5 asks for an IDR frame.
    ctrl.FrameType = i == 5 ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_REF : 0;
    ASSERT_GE(run.Submit(i, &ctrl), MFX_ERR_MORE_DATA);
  }
  ASSERT_EQ(run.DrainAll(), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 8u);
  // Picture 0 opens the sequence and picture 5 is forced. An IDR frame anywhere else fails as
  // well, so the ordinary GOP must not start a new one within these eight pictures.
  for (const CodedOutput& o : run.out)
    EXPECT_EQ((o.frameType & MFX_FRAMETYPE_IDR) != 0, o.timeStamp == StampOf(0) || o.timeStamp == StampOf(5));
  mfxEncodeStat stat{};
  // Read after the drain, so that all eight frames are counted and none is still cached.
  ASSERT_EQ(MFXVideoENCODE_GetEncodeStat(s.Handle(), &stat), MFX_ERR_NONE);
  EXPECT_EQ(stat.NumFrame, 8u);
  EXPECT_EQ(stat.NumCachedFrame, 0u);
  // The statistics count every byte delivered, parameter sets and start codes included.
  uint64_t bits = 0;
  for (const CodedOutput& o : run.out) bits += o.bytes.size() * 8;
  EXPECT_EQ(stat.NumBit, bits);
}

TEST(RuntimeEncode, ResetAppliesNewSettingsFromAnIdr) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  ASSERT_EQ(run.EncodeAndDrain(6), MFX_ERR_NONE);
  par.mfx.TargetKbps = 600;
  // The peak is raised along with the target, so that it stays above the new average rate.
  par.mfx.MaxKbps = 800;
  ASSERT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_ERR_NONE);
  mfxVideoParam now{};
  ASSERT_EQ(MFXVideoENCODE_GetVideoParam(s.Handle(), &now), MFX_ERR_NONE);
  // The rate fields are 16 bits wide and scaled by a multiplier, so only the product is the real
  // rate in kbit/s.
  EXPECT_EQ(now.mfx.TargetKbps * now.mfx.BRCParamMultiplier, 600);
  ASSERT_EQ(run.EncodeAndDrain(6, 6), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 12u);
  // Six frames were out before the reset, so index 6 is the first one made with the new settings.
  EXPECT_TRUE(run.out[6].frameType & MFX_FRAMETYPE_IDR);
  ExpectPictures(DecodeAll(run.out), run, par.mfx.FrameInfo, 12);
  mfxVideoParam bigger = OrdinaryParams(640, 480);
  // The picture size cannot grow beyond what Init was given; that needs a new Init, not a Reset.
  EXPECT_EQ(MFXVideoENCODE_Reset(s.Handle(), &bigger), MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
}

TEST(RuntimeEncode, ResetWithoutDrainLosesNothing) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.GopRefDist = 4;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  EncodeRun run(s.Handle(), par);
  for (uint32_t i = 0; i < 7; ++i) ASSERT_GE(run.Submit(i), MFX_ERR_MORE_DATA);
  // Makes sure that the reset really meets held pictures; without a backlog the test would prove
  // nothing.
  ASSERT_LT(run.out.size(), 7u);  // some are still held
  par.mfx.TargetKbps = 500;
  par.mfx.MaxKbps = 600;
  ASSERT_EQ(MFXVideoENCODE_Reset(s.Handle(), &par), MFX_ERR_NONE);
  // The frames held at the reset have to come out during these calls, next to the seven new ones.
  ASSERT_EQ(run.EncodeAndDrain(7, 7), MFX_ERR_NONE);
  ASSERT_EQ(run.out.size(), 14u);
  // Counts each stamp over the whole output, so a picture lost at the reset and one delivered
  // twice are both reported by number, even if the total is right.
  for (uint32_t i = 0; i < 14; ++i) {
    int found = 0;
    for (const CodedOutput& o : run.out) found += o.timeStamp == StampOf(i);
    EXPECT_EQ(found, 1) << i;
  }
  ExpectPictures(DecodeAll(run.out), run, par.mfx.FrameInfo, 14);
}

}  // namespace
}  // namespace kestrel_test

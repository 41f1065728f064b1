/*
 * Holds the table of encoder properties, one row per key, and the functions that answer questions
 * from it. A row ties a GUID to a field of the settings record, a default, a rule for acceptable
 * values and the texts hosts show. FindProperty turns a key into its row, PropertyAccepts applies
 * the row's rule to a value, and HostDefaultValue works out the value a host starts from, kept
 * within PropertyBounds. The data is constant and the functions keep no state; what changes, such
 * as the GOP size in force, is passed in by the caller.
 */
#include "config/property_table.h"

#include <math.h>
#include <string.h>

#include <algorithm>

// A test build's one row more (cmake -DKESTREL_SCRATCH_ROW=ON), after the
// rows below: it shows that a row appears in every host with no other edit.
#ifdef KESTREL_SCRATCH_ROW
#include KESTREL_SCRATCH_ROW
#endif

namespace {

// One range as a span a rule can hold.
template <int32_t Low, int32_t High>
constexpr PropertyRange kBetween[] = {{Low, High}};

// This list does two jobs: it names the values and, because the row's rule is kWords, it is also
// the set of values PropertyAccepts takes. A value listed only among the extra input words below
// would parse and then be refused. The same holds for the other word lists used as a row's words.
constexpr PropertyWord kProfileWords[] = {
    {"baseline", H264ProfileBaseline},
    {"main", H264ProfileMain},
    {"extended", H264ProfileExtended},
    {"unrestricted", H264ProfileUnrestricted},
};
// The unrestricted profile codes High.
constexpr PropertyWord kProfileMoreWords[] = {{"high", H264ProfileUnrestricted}};

// Levels as ten times their number, with gaps where no level exists: "4.5" parses to 45 but is
// refused, as it lies between 42 and 50. The value 9, which LevelText shows as "1b", is outside
// these ranges too.
constexpr PropertyRange kLevels[] = {{10, 13}, {20, 22}, {30, 32}, {40, 42}, {50, 52}};
// Together the two ranges cover 0 to 12. Zero stands apart because the GOP bound does not apply to
// it: at a GOP size of 2, PropertyAccepts takes 0 and 1 and refuses 2.
constexpr PropertyRange kBFrameCounts[] = {{0, 0}, {1, 12}};
// One reference frame is refused, though PropertyBounds reports 0 to 16 for this list. Unlike the
// B-frame count, zero is held to the GOP bound as well.
constexpr PropertyRange kRefFrameCounts[] = {{0, 0}, {2, 16}};

// The choice also steers NormalizeConfig: under vbr and cbr it raises the target to its floor and
// the maximum to the target, while under crf it leaves both rates as set.
constexpr PropertyWord kRateControlWords[] = {
    {"vbr", H264RCModeVBR}, {"cbr", H264RCModeCBR}, {"crf", H264RCModeCRF}};

// A field order accepted here may still not take effect: NormalizeConfig turns it back to
// progressive for the baseline profile, and for main and extended at levels above 41 and below 52.
// Coding as fields also needs a height that is a multiple of 4.
constexpr PropertyWord kPicCodingWords[] = {
    {"progressive", H264PicCodingProgressive},
    {"tff", H264PicCodingFieldTFF},
    {"bff", H264PicCodingFieldBFF},
};

// These three words are what hosts show for the value. The x264 presets below only add ways to
// type it, so "medium" is read as quality and shown as "quality".
constexpr PropertyWord kSearchModeWords[] = {
    {"quality", H264SearchModeQuality},
    {"balanced", H264SearchModeBalanced},
    {"speed", H264SearchModeSpeed},
};
// x264's presets on the three trade-offs of the video API.
constexpr PropertyWord kX264Presets[] = {
    {"ultrafast", H264SearchModeSpeed},   {"superfast", H264SearchModeSpeed},
    {"veryfast", H264SearchModeBalanced}, {"faster", H264SearchModeBalanced},
    {"fast", H264SearchModeBalanced},     {"medium", H264SearchModeQuality},
    {"slow", H264SearchModeQuality},      {"slower", H264SearchModeQuality},
    {"veryslow", H264SearchModeQuality},  {"placebo", H264SearchModeQuality},
};

// Words for where the input surfaces live; the numeric values come from the enumeration, so the
// order here has no effect on what is stored.
constexpr PropertyWord kIOPatternWords[] = {
    {"system", H264IOPatternSystemMemory},
    {"video", H264IOPatternVideoMemory},
};

// The words trade delay against throughput; the row's help text gives the number of pictures held
// in each case.
constexpr PropertyWord kLatencyWords[] = {
    {"default", H264LatencyDefault},
    {"lowest", H264LatencyLowest},
    {"throughput", H264LatencyThroughput},
};

// No cap, or one from the lowest rate the bit-rate rows take.
constexpr PropertyRange kQualityCaps[] = {{0, 0}, {41, 65535}};

// The colour description in x264's words (its --range, --colorprim,
// --transfer and --colormatrix), in the order its help lists them, each for
// its code of H.264 Annex E. The identity matrix (x264's GBR) is left out:
// it is for 4:4:4, which the encoder never codes.
constexpr PropertyWord kColourRangeWords[] = {
    {"auto", H264ColourRangeUnspecified},
    {"tv", H264ColourRangeLimited},
    {"pc", H264ColourRangeFull},
};

// The first word is the default and means that the stream says nothing about its primaries. Values
// without a word here are refused, even where a host passes the number directly.
constexpr PropertyWord kColourPrimariesWords[] = {
    {"undef", H264PrimariesUnspecified},   {"bt709", H264PrimariesBT709},
    {"bt470m", H264PrimariesBT470M},       {"bt470bg", H264PrimariesBT470BG},
    {"smpte170m", H264PrimariesSMPTE170M}, {"smpte240m", H264PrimariesSMPTE240M},
    {"film", H264PrimariesFilm},           {"bt2020", H264PrimariesBT2020},
    {"smpte428", H264PrimariesSMPTE428},   {"smpte431", H264PrimariesSMPTE431},
    {"smpte432", H264PrimariesSMPTE432},
};

// The spelling has to be exact, hyphens included: "bt2020-10" is matched here, while
// "bt2020_10bit" is found only in the ffmpeg list.
constexpr PropertyWord kTransferWords[] = {
    {"undef", H264TransferUnspecified},       {"bt709", H264TransferBT709},
    {"bt470m", H264TransferBT470M},           {"bt470bg", H264TransferBT470BG},
    {"smpte170m", H264TransferSMPTE170M},     {"smpte240m", H264TransferSMPTE240M},
    {"linear", H264TransferLinear},           {"log100", H264TransferLog100},
    {"log316", H264TransferLog316},           {"iec61966-2-4", H264TransferIEC61966_2_4},
    {"bt1361e", H264TransferBT1361E},         {"iec61966-2-1", H264TransferIEC61966_2_1},
    {"bt2020-10", H264TransferBT2020_10},     {"bt2020-12", H264TransferBT2020_12},
    {"smpte2084", H264TransferSMPTE2084},     {"smpte428", H264TransferSMPTE428},
    {"arib-std-b67", H264TransferARIBSTDB67},
};

// Matching is case-sensitive, so "YCgCo" and "ICtCp" are found here and their small-letter forms
// in the ffmpeg list. Hosts show the spelling given here.
constexpr PropertyWord kMatrixWords[] = {
    {"undef", H264MatrixUnspecified},
    {"bt709", H264MatrixBT709},
    {"fcc", H264MatrixFCC},
    {"bt470bg", H264MatrixBT470BG},
    {"smpte170m", H264MatrixSMPTE170M},
    {"smpte240m", H264MatrixSMPTE240M},
    {"YCgCo", H264MatrixYCgCo},
    {"bt2020nc", H264MatrixBT2020NC},
    {"bt2020c", H264MatrixBT2020C},
    {"smpte2085", H264MatrixSMPTE2085},
    {"chroma-derived-nc", H264MatrixChromaDerivedNC},
    {"chroma-derived-c", H264MatrixChromaDerivedC},
    {"ICtCp", H264MatrixICtCp},
};

// ffmpeg's words for the same codes (its -color_range, -color_primaries,
// -color_trc and -colorspace), where they differ from x264's.
constexpr PropertyWord kFfmpegRangeWords[] = {
    {"unknown", H264ColourRangeUnspecified},
    {"unspecified", H264ColourRangeUnspecified},
    {"mpeg", H264ColourRangeLimited},
    {"jpeg", H264ColourRangeFull},
};

// Names that both tools spell alike, such as "bt709", need no entry, because ParsePropertyValue
// tries the row's own words first.
constexpr PropertyWord kFfmpegPrimariesWords[] = {
    {"unknown", H264PrimariesUnspecified},
    {"unspecified", H264PrimariesUnspecified},
    {"smpte428_1", H264PrimariesSMPTE428},
};

// Two of these are different names rather than different spellings: "gamma22" stands for the
// BT.470 M code and "gamma28" for the BT.470 BG code. Once parsed, the typed form is lost, and the
// value is shown as "bt470m" or "bt470bg".
constexpr PropertyWord kFfmpegTransferWords[] = {
    {"unknown", H264TransferUnspecified},
    {"unspecified", H264TransferUnspecified},
    {"gamma22", H264TransferBT470M},
    {"gamma28", H264TransferBT470BG},
    {"log", H264TransferLog100},
    {"log_sqrt", H264TransferLog316},
    {"iec61966_2_4", H264TransferIEC61966_2_4},
    {"bt1361", H264TransferBT1361E},
    {"iec61966_2_1", H264TransferIEC61966_2_1},
    {"bt2020_10bit", H264TransferBT2020_10},
    {"bt2020_12bit", H264TransferBT2020_12},
    {"smpte428_1", H264TransferSMPTE428},
};

// Two words may share one value: "ycgco" and "ycocg" both give H264MatrixYCgCo. That is harmless,
// since this list is read from word to value and not back.
constexpr PropertyWord kFfmpegMatrixWords[] = {
    {"unknown", H264MatrixUnspecified}, {"unspecified", H264MatrixUnspecified},
    {"ycgco", H264MatrixYCgCo},         {"ycocg", H264MatrixYCgCo},
    {"bt2020_ncl", H264MatrixBT2020NC}, {"bt2020_cl", H264MatrixBT2020C},
    {"ictcp", H264MatrixICtCp},
};

// All three are words of the row, but its rule also marks hardware as hardwareOnly, so
// PropertyAccepts refuses that one where no hardware encoder was detected. If the probe later
// finds none, NormalizeConfig changes hardware to software.
constexpr PropertyWord kImplementWords[] = {
    {"auto", H264ImplementAuto},
    {"software", H264ImplementSoftware},
    {"hardware", H264ImplementHardware},
};

// The designators must follow the order in which PropertyRow declares its members, or the row does
// not compile. Lookups scan from the top and take the first match, so each key may appear once. A
// row with settable false is read-only to hosts, except that request lets the key frame row be
// written as a one-off request. The help and accepted texts repeat the limits in words and are not
// made from the rule, so a changed range needs its text changed too. The hostDefault and
// defaultText members cover the cases where a host starts from something other than defaultValue.
constexpr PropertyRow kRows[] = {
    {
        .key = &H264PropProfile,
        .name = "H264PropProfile",
        .field = &H264EncoderConfig::profile,
        .defaultValue = H264ProfileUnrestricted,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "profile",
        .words = kProfileWords,
        .help = "H.264 profile; baseline turns B frames and interlace off, main and extended turn interlace "
                "off at levels 4.2 to 5.1",
        .accepted = "baseline, main, extended, unrestricted or high (unrestricted codes High)",
        .fieldName = "profile",
        .moreWords = kProfileMoreWords,
        .inStream = StreamFact::kProfileIdc,
    },
    {
        .key = &H264PropLevel,
        .name = "H264PropLevel",
        .field = &H264EncoderConfig::level,
        .defaultValue = H264Level52,
        .rule = {.ranges = kLevels},
        .kind = PropertyKind::kLevel,
        .option = "level",
        .help = "H.264 level the stream says, 41 (or 4.1) for 4.1, raised where the picture, rate or "
                "references need more; 52, the default, leaves it to the encoder (the lowest the stream "
                "fits); steers the profile rules",
        .accepted = "1.0-1.3, 2.0-2.2, 3.0-3.2, 4.0-4.2 or 5.0-5.2",
        .fieldName = "level",
        .inStream = StreamFact::kLevelIdc,
    },
    {
        .key = &H264PropGopSize,
        .name = "H264PropGopSize",
        .field = &H264EncoderConfig::gopSize,
        .defaultValue = 30,
        .rule = {.ranges = kBetween<0, 463>},
        .kind = PropertyKind::kCount,
        .unit = "pictures",
        .option = "gop",
        .help = "pictures per group of pictures; B frames and reference frames must stay below it",
        .accepted = "0 to 463",
        .fieldName = "gopSize",
        .aliases = "--keyint -g",
        .elementName = "key-int-max",
    },
    {
        .key = &H264PropBFrames,
        .name = "H264PropBFrames",
        .field = &H264EncoderConfig::bFrames,
        .defaultValue = 2,
        .rule = {.ranges = kBFrameCounts, .gop = GopBound::kBelowGopUnlessZero},
        .kind = PropertyKind::kCount,
        .unit = "pictures",
        .option = "bframes",
        .help = "B pictures between anchor pictures",
        .accepted = "0, or 1 to 12 and less than the GOP size (--gop)",
        .fieldName = "bFrames",
        .aliases = "-bf",
    },
    {
        .key = &H264PropRefFrames,
        .name = "H264PropRefFrames",
        .field = &H264EncoderConfig::refFrames,
        .defaultValue = 3,
        .rule = {.ranges = kRefFrameCounts, .gop = GopBound::kBelowGop},
        .kind = PropertyKind::kCount,
        .unit = "frames",
        .option = "refs",
        .help = "reference frames",
        .accepted = "0 or 2 to 16, and less than the GOP size (--gop)",
        .fieldName = "refFrames",
        .aliases = "--ref -refs",
        .elementName = "ref",
        .hostDefault = HostDefault::kBySpeed,
        .defaultText = "0, the speed's: 3 at quality, 1 at balanced and speed",
    },
    {
        .key = &H264PropRCMode,
        .name = "H264PropRCMode",
        .field = &H264EncoderConfig::rcMode,
        .defaultValue = H264RCModeVBR,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "rc",
        .words = kRateControlWords,
        .help = "rate control; crf codes at a constant quality (--crf), with no rate but a cap "
                "(--crf-maxrate) where one is set",
        .accepted = "vbr, cbr or crf",
        .fieldName = "rcMode",
        .elementName = "rate-control",
    },
    {
        .key = &H264PropMaxKbps,
        .name = "H264PropMaxKbps",
        .field = &H264EncoderConfig::maxKbps,
        .defaultValue = 400,
        .rule = {.ranges = kBetween<41, 65535>},
        .kind = PropertyKind::kRate,
        .unit = "kbit/s",
        .option = "maxrate",
        .help = "maximum bit rate, kbit/s; raised to the target when below it",
        .accepted = "41 to 65535 (kbit/s)",
        .fieldName = "maxKbps",
        .aliases = "--vbv-maxrate -maxrate",
        .elementName = "max-bitrate",
        .hostDefault = HostDefault::kAboveTarget,
        .defaultText = "1.5 x the target in force",
    },
    {
        .key = &H264PropTargetKbps,
        .name = "H264PropTargetKbps",
        .field = &H264EncoderConfig::targetKbps,
        .defaultValue = 288,
        .rule = {.ranges = kBetween<41, 65535>},
        .kind = PropertyKind::kRate,
        .unit = "kbit/s",
        .option = "bitrate",
        .help = "target bit rate, kbit/s; raised to a floor for 320x240, 720x480, 720x576, 1280x720 and "
                "1920x1080 at 25, 29.97 and 50 fps (450 at 1280x720, 29.97 fps)",
        .accepted = "41 to 65535 (kbit/s)",
        .fieldName = "targetKbps",
        .aliases = "-b:v",
        .elementName = "bitrate",
        .hostDefault = HostDefault::kPerPixel,
        .defaultText = "0.1 bit per pixel: width x height x fps / 10000, e.g. 2765 at 1280x720 and 30 fps",
    },
    {
        .key = &H264PropPicCodingMode,
        .name = "H264PropPicCodingMode",
        .field = &H264EncoderConfig::picCodingMode,
        .defaultValue = H264PicCodingProgressive,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "interlace",
        .words = kPicCodingWords,
        .help = "picture coding: progressive, or fields with the top or the bottom field first",
        .accepted = "progressive, tff or bff",
        .fieldName = "picCodingMode",
        .defaultText = "a Y4M header's It/Ib, else progressive",
    },
    {
        .key = &H264PropSearchMode,
        .name = "H264PropSearchMode",
        .field = &H264EncoderConfig::searchMode,
        .defaultValue = H264SearchModeQuality,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "speed",
        .words = kSearchModeWords,
        .help = "speed/quality trade-off (the video API's target usage)",
        .accepted = "quality, balanced or speed",
        .fieldName = "searchMode",
        .aliases = "--preset -preset",
        .elementName = "speed-preset",
        .moreWords = kX264Presets,
    },
    {
        .key = &H264PropWidth,
        .name = "H264PropWidth",
        .field = &H264EncoderConfig::width,
        .defaultValue = 320,
        .settable = false,
        .rule = {.accepts = Accepts::kAny},
        .kind = PropertyKind::kSize,
        .unit = "pixels",
        .help = "picture width in force (SetInputFormat sets it)",
        .fieldName = "width",
    },
    {
        .key = &H264PropHeight,
        .name = "H264PropHeight",
        .field = &H264EncoderConfig::height,
        .defaultValue = 240,
        .settable = false,
        .rule = {.accepts = Accepts::kAny},
        .kind = PropertyKind::kSize,
        .unit = "pixels",
        .help = "picture height in force (SetInputFormat sets it)",
        .fieldName = "height",
    },
    {
        .key = &H264PropFrameRate,
        .name = "H264PropFrameRate",
        .field = &H264EncoderConfig::frameRate,
        .defaultValue = 2997,
        .settable = false,
        .rule = {.accepts = Accepts::kAny},
        .kind = PropertyKind::kFrameRate,
        .unit = "fps x 100",
        .help = "frame rate in force, x 100 (SetInputFormat sets it)",
        .fieldName = "frameRate",
    },
    {
        .key = &H264PropAspectWidth,
        .name = "H264PropAspectWidth",
        .field = &H264EncoderConfig::aspectWidth,
        .defaultValue = 4,
        .rule = {.accepts = Accepts::kAny},
        .kind = PropertyKind::kRatio,
        .help =
            "display aspect ratio, horizontal term, written into the stream as a sample aspect ratio (the "
            "tool's --aspect W:H; SetInputFormat also sets it)",
        .fieldName = "aspectWidth",
    },
    {
        .key = &H264PropAspectHeight,
        .name = "H264PropAspectHeight",
        .field = &H264EncoderConfig::aspectHeight,
        .defaultValue = 3,
        .rule = {.accepts = Accepts::kAny},
        .kind = PropertyKind::kRatio,
        .help = "display aspect ratio, vertical term",
        .fieldName = "aspectHeight",
    },
    {
        .key = &H264PropHardwareAvailable,
        .name = "H264PropHardwareAvailable",
        .field = &H264EncoderConfig::hardwareAvailable,
        .defaultValue = 1,
        .settable = false,
        .rule = {.accepts = Accepts::kAny},
        .kind = PropertyKind::kFlag,
        .help = "1 when the hardware probe at creation found an encoder, else 0",
        .fieldName = "hardwareAvailable",
    },
    {
        .key = &H264PropIOPattern,
        .name = "H264PropIOPattern",
        .field = &H264EncoderConfig::ioPattern,
        .defaultValue = H264IOPatternSystemMemory,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "memory",
        .words = kIOPatternWords,
        .help = "where input surfaces live (video: Direct3D 9)",
        .accepted = "system or video",
        .fieldName = "ioPattern",
    },
    {
        .key = &H264PropImplement,
        .name = "H264PropImplement",
        .field = &H264EncoderConfig::implement,
        .defaultValue = H264ImplementAuto,
        .rule = {.accepts = Accepts::kWords, .hardwareOnly = H264ImplementHardware},
        .kind = PropertyKind::kWord,
        .option = "impl",
        .words = kImplementWords,
        .help = "which implementation of the video API to open",
        .accepted = "auto or software; hardware only where a hardware encoder was found",
        .fieldName = "implement",
    },
    {
        .key = &H264PropQuality,
        .name = "H264PropQuality",
        .field = &H264EncoderConfig::quality,
        .defaultValue = 23,
        .rule = {.ranges = kBetween<1, 51>},
        .kind = PropertyKind::kCount,
        .unit = "rate factor",
        .option = "crf",
        .help = "quality of --rc crf, x264's rate factor: lower is better and larger; 18 looks about "
                "lossless, each 6 more about halves the bits",
        .accepted = "a whole number from 1 to 51",
        .fieldName = "quality",
        .aliases = "-crf",
        // x264enc has no rate factor; the element's name says what it is.
        .elementName = "quality",
    },
    {
        .key = &H264PropQualityMaxKbps,
        .name = "H264PropQualityMaxKbps",
        .field = &H264EncoderConfig::qualityMaxKbps,
        .defaultValue = 0,
        .rule = {.ranges = kQualityCaps},
        .kind = PropertyKind::kRate,
        .unit = "kbit/s",
        .option = "crf-maxrate",
        .help = "cap on the bit rate of --rc crf, kbit/s, held over every second; 0, the default, sets none",
        .accepted = "0 (none) or 41 to 65535 (kbit/s)",
        .fieldName = "qualityMaxKbps",
    },
    {
        .key = &H264PropColourRange,
        .name = "H264PropColourRange",
        .field = &H264EncoderConfig::colourRange,
        .defaultValue = H264ColourRangeUnspecified,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "range",
        .words = kColourRangeWords,
        .help = "colour range the stream says: tv, limited (16 to 235), or pc, full (0 to 255); auto, the "
                "default, says none, and a player then takes tv",
        .accepted = "auto, tv or pc (ffmpeg's unknown, mpeg and jpeg too)",
        .fieldName = "colourRange",
        .aliases = "-color_range",
        .moreWords = kFfmpegRangeWords,
    },
    {
        .key = &H264PropColourPrimaries,
        .name = "H264PropColourPrimaries",
        .field = &H264EncoderConfig::colourPrimaries,
        .defaultValue = H264PrimariesUnspecified,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "colorprim",
        .words = kColourPrimariesWords,
        .help = "colour primaries the stream says; undef, the default, says none",
        .accepted =
            "undef, bt709, bt470m, bt470bg, smpte170m, smpte240m, film, bt2020, smpte428, smpte431 or "
            "smpte432 (ffmpeg's names too)",
        .fieldName = "colourPrimaries",
        .aliases = "-color_primaries",
        .moreWords = kFfmpegPrimariesWords,
    },
    {
        .key = &H264PropTransferCharacteristics,
        .name = "H264PropTransferCharacteristics",
        .field = &H264EncoderConfig::transferCharacteristics,
        .defaultValue = H264TransferUnspecified,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "transfer",
        .words = kTransferWords,
        .help = "transfer characteristics the stream says; undef, the default, says none",
        .accepted = "undef, bt709, bt470m, bt470bg, smpte170m, smpte240m, linear, log100, log316, "
                    "iec61966-2-4, bt1361e, iec61966-2-1, bt2020-10, bt2020-12, smpte2084, smpte428 or "
                    "arib-std-b67 (ffmpeg's names too)",
        .fieldName = "transferCharacteristics",
        .aliases = "-color_trc",
        .moreWords = kFfmpegTransferWords,
    },
    {
        .key = &H264PropMatrixCoefficients,
        .name = "H264PropMatrixCoefficients",
        .field = &H264EncoderConfig::matrixCoefficients,
        .defaultValue = H264MatrixUnspecified,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "colormatrix",
        .words = kMatrixWords,
        .help =
            "matrix coefficients the stream says; undef, the default, says none (x264's GBR is for 4:4:4, "
            "which the encoder does not code)",
        .accepted = "undef, bt709, fcc, bt470bg, smpte170m, smpte240m, YCgCo, bt2020nc, bt2020c, smpte2085, "
                    "chroma-derived-nc, chroma-derived-c or ICtCp (ffmpeg's names too)",
        .fieldName = "matrixCoefficients",
        .aliases = "-colorspace",
        .moreWords = kFfmpegMatrixWords,
    },
    {
        .key = &H264PropLatency,
        .name = "H264PropLatency",
        .field = &H264EncoderConfig::latency,
        .defaultValue = H264LatencyDefault,
        .rule = {.accepts = Accepts::kWords},
        .kind = PropertyKind::kWord,
        .option = "latency",
        .words = kLatencyWords,
        .help =
            "delay against throughput: default holds at most 6 pictures at speed (one more per B frame), 18 "
            "at balanced and 28 at quality; lowest delivers each frame inside the call that gave it (no "
            "look-ahead, slices; B frames still wait for their anchor picture); throughput codes with the "
            "encoder's own frame threads and look-ahead, with no bound on the delay",
        .accepted = "default, lowest or throughput",
        .fieldName = "latency",
    },
    {
        .key = &H264PropKeyFrameRequest,
        .name = "H264PropKeyFrameRequest",
        .field = &H264EncoderConfig::keyFrameRequest,
        .defaultValue = 0,
        .settable = false,
        .rule = {.ranges = kBetween<0, 1>},
        .kind = PropertyKind::kFlag,
        .help =
            "a request, not a setting: 1 codes the next frame taken as an IDR picture, with no commit; it "
            "reads 1 until that frame is taken, then 0",
        .accepted = "0 or 1",
        .fieldName = "keyFrameRequest",
        .request = true,
    },
#ifdef KESTREL_SCRATCH_ROW
    kScratchRow,
#endif
};

// The record holds the field of every row that binds one, and the fields
// that only the input format writes; each is 32 bits, as the store writes
// them. A row that binds a new field keeps this true by itself.
constexpr size_t kFieldsNoRowBinds = 1;  // inputFormat

// Evaluated at compile time for the assertion below. The field member is a variant of pointers to
// members, and a row holding monostate binds no field and is not counted.
constexpr size_t BoundFields() {
  size_t count = 0;
  for (const PropertyRow& row : kRows)
    if (!std::holds_alternative<std::monostate>(row.field)) ++count;
  return count;
}
// Without the extra test row, 26 rows bind a field and inputFormat makes 27, so the record must be
// 27 * 4 = 108 bytes. A field added without a row, or padding between fields, stops the build;
// OnlyRatesChange relies on there being no padding when it compares records as bytes. The check
// only counts, so each row has to bind a field of its own.
static_assert(sizeof(H264EncoderConfig) == sizeof(int32_t) * (BoundFields() + kFieldsNoRowBinds),
              "H264EncoderConfig holds a 32-bit field for each row that binds one, and inputFormat");

// Both ends belong to a range: 42 passes as a level through {40, 42}, while 14 falls in the gap
// between {10, 13} and {20, 22}. An empty list accepts nothing.
bool InRanges(std::span<const PropertyRange> ranges, int32_t value) {
  for (const PropertyRange& range : ranges)
    if (value >= range.low && value <= range.high) return true;
  return false;
}

// Looks for the number, not the text: this checks a value already parsed or passed in directly by
// a host.
bool IsWord(std::span<const PropertyWord> words, int32_t value) {
  for (const PropertyWord& word : words)
    if (word.value == value) return true;
  return false;
}

}  // namespace

// The array itself is private to this source, and other code reaches the rows through this span.
// constinit has it set up at compile time, so code that runs during static initialisation
// elsewhere can already use it.
constinit const std::span<const PropertyRow> kPropertyTable{kRows};

// Compares the GUID's bytes rather than its address, so a caller's own copy of a key finds the row
// as well. The row returned lives as long as the program. Null comes back for a null or unknown
// key, and callers differ on what that means: IsSupportedProperty refuses such a key, while
// ValidateProperty accepts an unknown one.
const PropertyRow* FindProperty(const GUID* key) {
  if (!key) return nullptr;
  for (const PropertyRow& row : kPropertyTable)
    if (memcmp(row.key, key, sizeof(GUID)) == 0) return &row;
  return nullptr;
}

// A value has to pass three tests in turn: the hardware condition, the row's ranges or words, and
// the GOP bound. The bound uses the gopSize passed in, which ValidateProperty takes from the
// record as it stands, so a host that changes both the GOP size and the counts below it has to set
// the GOP size first. Whether the row may be written at all is not asked here; IsSupportedProperty
// decides that.
bool PropertyAccepts(const PropertyRow& row, int32_t value, int32_t gopSize, bool hardwareDetected) {
  const PropertyRule& rule = row.rule;
  // Tested before the words, since hardware is a valid word of its row and would pass there.
  if (rule.hardwareOnly == value && !hardwareDetected) return false;
  switch (rule.accepts) {
    // Nothing to check against, but the GOP bound below still applies.
    case Accepts::kAny:
      break;
    case Accepts::kRanges:
      if (!InRanges(rule.ranges, value)) return false;
      break;
    case Accepts::kWords:
      if (!IsWord(row.words, value)) return false;
      break;
  }
  // With a gopSize of 3, two B frames pass and three are refused; reference frames meet the same
  // limit.
  switch (rule.gop) {
    case GopBound::kNone:
      return true;
    // Zero means no B pictures, which fits a GOP of whatever size, even 0.
    case GopBound::kBelowGopUnlessZero:
      return value == 0 || value < gopSize;
    // Zero gets no exception: with a gopSize of 0 no reference count passes, not even 0.
    case GopBound::kBelowGop:
      return value < gopSize;
  }
  // Each case above returns, so this is reached only by a bound that has no case, and it refuses
  // the value.
  return false;
}

// Gives the lowest and highest value of the rule as one range, with the gaps lost: the crf cap
// reports 0 to 65535 although 1 to 40 are refused. A value inside the bounds may therefore still
// fail PropertyAccepts, which also applies the GOP and hardware conditions left out here.
PropertyRange PropertyBounds(const PropertyRow& row) {
  // Starts inside out so that the first entry replaces both ends. A rule with an empty list would
  // return this reversed pair.
  PropertyRange bounds = {INT32_MAX, INT32_MIN};
  switch (row.rule.accepts) {
    // The whole int32 range, as the rule sets no limit.
    case Accepts::kAny:
      return {INT32_MIN, INT32_MAX};
    case Accepts::kRanges:
      for (const PropertyRange& range : row.rule.ranges)
        bounds = {std::min(bounds.low, range.low), std::max(bounds.high, range.high)};
      break;
    case Accepts::kWords:
      for (const PropertyWord& word : row.words)
        bounds = {std::min(bounds.low, word.value), std::max(bounds.high, word.value)};
      break;
  }
  return bounds;
}

// True when the default has to be worked out again after the picture size or frame rate changes.
// The maximum rate depends on the picture indirectly, through a target that may itself have been
// derived from it.
bool HostDefaultFollowsPicture(const PropertyRow& row) {
  return row.hostDefault == HostDefault::kPerPixel || row.hostDefault == HostDefault::kAboveTarget;
}

// For reference frames this gives 0, which leaves the count to the speed setting, instead of the
// table's 3. Other rows start at their table default, even those whose default HostDefaultValue
// later derives from the picture.
int32_t HostStartValue(const PropertyRow& row) {
  return row.hostDefault == HostDefault::kBySpeed ? 0 : row.defaultValue;
}

// Works out a host's default for the given picture. The frame rate comes as a fraction, so
// 30000/1001 needs no rounding beforehand. Despite its name, perPixelInForce is the target rate
// from which kAboveTarget derives the maximum, so the target has to be settled before the maximum
// is asked for; the other rules ignore it.
int32_t HostDefaultValue(const PropertyRow& row, int32_t width, int32_t height, int64_t rateNum,
                         int64_t rateDen, int32_t perPixelInForce) {
  double value = row.defaultValue;
  switch (row.hostDefault) {
    // These do not depend on the picture and return straight from the table, without the limiting
    // at the end.
    case HostDefault::kLibrary:
    case HostDefault::kBySpeed:
      return HostStartValue(row);
    case HostDefault::kPerPixel:
      // A tenth of a bit per pixel, in kbit/s: 1280 * 720 * 30 / 10000 = 2764.8, later rounded to
      // 2765. The cast to double comes first, so the product cannot overflow an int32. An unknown
      // rate, with either term zero or below, gives 0, which the limits then raise to the row's
      // lowest value, 41 for the target.
      value =
          rateNum > 0 && rateDen > 0 ? static_cast<double>(width) * height * rateNum / rateDen / 10000.0 : 0;
      break;
    case HostDefault::kAboveTarget:
      // One and a half times the target, with the half in whole numbers: 2765 + 1382 = 4147. A
      // target of 65535 would give 98302, which the limits bring back to 65535.
      value = perPixelInForce + perPixelInForce / 2;
      break;
  }
  // A rule without limits has nothing to be held to, so the value is only rounded.
  if (row.rule.accepts == Accepts::kAny) return static_cast<int32_t>(lround(value));
  // Between the lowest and the highest value the rule takes.
  const PropertyRange bounds = PropertyBounds(row);
  // The limits are compared as doubles, before the conversion, because turning a double outside
  // the int32 range into an int32 is undefined. A 320x240 picture at 5 fps works out at 38.4 and
  // becomes 41.
  const double low = bounds.low, high = bounds.high;
  return static_cast<int32_t>(value < low ? low : value > high ? high : floor(value + 0.5));
}

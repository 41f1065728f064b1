// The settings pane and what it asks of the library, without OBS running:
// every settable row of the property table has a place, the pane speaks
// OBS's words, its labels and tooltips come through the locale the build
// wrote, and OBS's settings turn into the values the library is given, a
// value it does not take clamped with a warning or refused with the reason.
#include "hosts/obs/encoder_settings.h"

#include <gtest/gtest.h>
#include <util/text-lookup.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "hosts/obs/setting_texts.h"

namespace {

// The module's locale as OBS loads it, and the keys it did not hold.
struct Locale {
  Locale() : lookup(text_lookup_create(KESTREL_TEST_OBS_LOCALE)) {}
  ~Locale() { text_lookup_destroy(lookup); }
  lookup_t* lookup;
  std::set<std::string> missing;
};

Locale& TheLocale() {
  static Locale locale;
  return locale;
}

}  // namespace

// The module's translation lookup (OBS_MODULE_USE_DEFAULT_LOCALE gives the
// plug-in one that reads the same file).
extern "C" const char* obs_module_text(const char* key) {
  const char* text = key;
  if (!TheLocale().lookup || !text_lookup_getstr(TheLocale().lookup, key, &text))
    TheLocale().missing.insert(key);
  return text;
}

namespace {

struct DataDeleter {
  void operator()(obs_data_t* data) const { obs_data_release(data); }
};
struct PropertiesDeleter {
  void operator()(obs_properties_t* props) const { obs_properties_destroy(props); }
};
using Data = std::unique_ptr<obs_data_t, DataDeleter>;
using Properties = std::unique_ptr<obs_properties_t, PropertiesDeleter>;

Data Settings(const char* json) {
  Data settings(obs_data_create_from_json(json));
  SetEncoderDefaults(settings.get());
  return settings;
}

int32_t ValueOf(const std::vector<PropertySetting>& settings, const GUID& key, int32_t missing = -999) {
  const PropertyRow* row = FindProperty(&key);
  for (const PropertySetting& s : settings)
    if (s.row == row) return s.value;
  return missing;
}

EncoderContext Context(double fps = 30, int32_t width = 1280, int32_t height = 720, bool hardware = false) {
  EncoderContext context;
  context.framesPerSecond = fps;
  context.width = width;
  context.height = height;
  context.hardwareFound = hardware;
  return context;
}

EncoderRequest Read(const char* json, const EncoderContext& context = Context()) {
  return ReadEncoderSettings(Settings(json).get(), context);
}

// A property of props itself, not of a group inside it.
obs_property_t* Own(obs_properties_t* props, const std::string& key) {
  for (obs_property_t* p = obs_properties_first(props); p; obs_property_next(&p))
    if (key == obs_property_name(p)) return p;
  return nullptr;
}

obs_properties_t* Advanced(obs_properties_t* props) {
  return obs_property_group_content(obs_properties_get(props, kAdvancedGroupKey));
}

// What a list shows, in order, and what it stores.
std::vector<std::pair<std::string, std::string>> ListOf(obs_property_t* p) {
  std::vector<std::pair<std::string, std::string>> items;
  for (size_t i = 0; i < obs_property_list_item_count(p); ++i) {
    const std::string stored = obs_property_list_format(p) == OBS_COMBO_FORMAT_INT
                                   ? std::to_string(obs_property_list_item_int(p, i))
                                   : obs_property_list_item_string(p, i);
    items.push_back({obs_property_list_item_name(p, i), stored});
  }
  return items;
}

TEST(EncoderSettings, EverySettableRowHasAPlace) {
  for (const bool hardware : {false, true}) {
    Properties props(MakeEncoderProperties(hardware));
    obs_properties_t* advanced = Advanced(props.get());
    ASSERT_NE(advanced, nullptr);
    for (const PropertyRow& row : kPropertyTable) {
      const PaneSetting* setting = PaneSettingOf(row);
      if (!row.settable) {
        EXPECT_EQ(setting, nullptr) << row.name << " is read only";
        continue;
      }
      ASSERT_NE(setting, nullptr) << row.name;
      obs_property_t* inMain = Own(props.get(), setting->key);
      obs_property_t* inAdvanced = Own(advanced, setting->key);
      const bool shown =
          setting->group != PaneGroup::kHidden && (setting->form != PaneForm::kHardwareChoice || hardware);
      EXPECT_EQ(inMain != nullptr, shown && setting->group == PaneGroup::kMain) << row.name;
      EXPECT_EQ(inAdvanced != nullptr, shown && setting->group == PaneGroup::kAdvanced) << row.name;
    }
  }
  // The rows the pane words itself hide what OBS gives or Linux has not.
  for (const GUID* hidden :
       {&H264PropIOPattern, &H264PropColourRange, &H264PropColourPrimaries, &H264PropTransferCharacteristics,
        &H264PropMatrixCoefficients, &H264PropAspectHeight})
    EXPECT_EQ(PaneSettingOf(*FindProperty(hidden))->group, PaneGroup::kHidden) << FindProperty(hidden)->name;
}

// A row the pane does not word itself appears in the advanced group as its
// kind says, its label and tooltip made from the row.
TEST(EncoderSettings, ARowThePaneDoesNotWordIsShownByItsKind) {
  Properties props(MakeEncoderProperties(false));
  Data settings = Settings("{}");
  for (const PaneSetting& setting : PaneSettings()) {
    if (!setting.labelKey.empty() || setting.group == PaneGroup::kHidden) continue;
    const PropertyRow& row = *setting.row;
    obs_property_t* p = obs_properties_get(Advanced(props.get()), setting.key.c_str());
    ASSERT_NE(p, nullptr) << row.name;
    const obs_property_type expected = row.kind == PropertyKind::kWord || row.kind == PropertyKind::kLevel
                                           ? OBS_PROPERTY_LIST
                                       : row.kind == PropertyKind::kFlag ? OBS_PROPERTY_BOOL
                                                                         : OBS_PROPERTY_INT;
    EXPECT_EQ(obs_property_get_type(p), expected) << row.name;
    EXPECT_EQ(obs_property_description(p), LabelText(setting)) << row.name;
  }
}

TEST(EncoderSettings, ThePaneSpeaksOBSWords) {
  Properties props(MakeEncoderProperties(true));
  obs_properties_t* advanced = Advanced(props.get());
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ListOf(obs_properties_get(props.get(), kRateControlKey)),
            (Items{{"CBR", "CBR"}, {"VBR", "VBR"}, {"CRF", "CRF"}}));
  // High where the library says unrestricted; no extended, which it codes as Main.
  EXPECT_EQ(ListOf(obs_properties_get(props.get(), kProfileKey)),
            (Items{{"baseline", "baseline"}, {"main", "main"}, {"high", "high"}}));
  // obs_x264's tune words that the library honours.
  EXPECT_EQ(ListOf(obs_properties_get(props.get(), kTuneKey)),
            (Items{{"(None)", ""}, {"zerolatency", "zerolatency"}}));
  EXPECT_EQ(ListOf(obs_properties_get(advanced, "interlace")),
            (Items{{"No", "progressive"}, {"Top Field First", "tff"}, {"Bottom Field First", "bff"}}));
  EXPECT_EQ(ListOf(obs_properties_get(advanced, "impl")),
            (Items{{"auto", "auto"}, {"on", "hardware"}, {"off", "software"}}));
  // Auto first, then the levels; 5.2 is the library's own choice, so it is Auto.
  Items levels = ListOf(obs_properties_get(advanced, "level"));
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels.front(), (std::pair<std::string, std::string>{"Auto", "0"}));
  EXPECT_EQ(levels[1], (std::pair<std::string, std::string>{"1.0", "10"}));
  EXPECT_EQ(levels.back(), (std::pair<std::string, std::string>{"5.1", "51"}));
  obs_property_t* sar = obs_properties_get(advanced, kAspectKey);
  ASSERT_NE(sar, nullptr);
  EXPECT_STREQ(obs_property_description(sar), "Sample aspect ratio");
  EXPECT_EQ(obs_property_list_type(sar), OBS_COMBO_TYPE_EDITABLE);
  EXPECT_EQ(ListOf(sar).front().second, "auto");
  // A list, since OBS shows no tooltip for a number: Auto, the speed's choice, first.
  Items refs = ListOf(obs_properties_get(advanced, "refs"));
  ASSERT_GE(refs.size(), 2u);
  EXPECT_EQ(refs.front(), (std::pair<std::string, std::string>{"Auto", "0"}));
  EXPECT_EQ(refs[1], (std::pair<std::string, std::string>{"2", "2"}));
  EXPECT_STREQ(obs_property_description(obs_properties_get(props.get(), kKeyintKey)),
               "Keyframe Interval (0=every 30 frames)");
  EXPECT_STREQ(obs_property_description(obs_properties_get(props.get(), kCrfKey)), "CRF");
  // No hardware: no hardware choice.
  Properties without(MakeEncoderProperties(false));
  EXPECT_EQ(obs_properties_get(Advanced(without.get()), "impl"), nullptr);
}

// Every label, tooltip and choice the pane shows comes through
// obs_module_text from the locale file the build wrote, and every tooltip
// is short lines that wrap.
TEST(EncoderSettings, EveryLabelAndTooltipResolvesThroughTheLocale) {
  ASSERT_NE(TheLocale().lookup, nullptr) << KESTREL_TEST_OBS_LOCALE;
  TheLocale().missing.clear();
  Properties props(MakeEncoderProperties(true));
  EXPECT_TRUE(TheLocale().missing.empty()) << "not in the locale: " << *TheLocale().missing.begin();
  size_t shown = 0;
  auto check = [&](obs_properties_t* group, auto& self) -> void {
    for (obs_property_t* p = obs_properties_first(group); p; obs_property_next(&p)) {
      ++shown;
      const std::string key = obs_property_name(p);
      EXPECT_STRNE(obs_property_description(p), "") << key;
      if (obs_property_get_type(p) == OBS_PROPERTY_GROUP) {
        self(obs_property_group_content(p), self);
        continue;
      }
      const char* tooltip = obs_property_long_description(p);
      ASSERT_NE(tooltip, nullptr) << key;
      std::istringstream lines(tooltip);
      for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 64u) << key << ": " << line;
      const PaneSetting* setting = PaneSettingByKey(key);
      ASSERT_NE(setting, nullptr) << key;
      if (setting->labelKey.empty()) {
        EXPECT_EQ(obs_property_description(p), LabelText(*setting)) << key;
      }
    }
  };
  check(props.get(), check);
  EXPECT_GT(shown, 10u);
}

// Tooltips made from a row wrap where the row's help is long.
TEST(EncoderSettings, LongTextsWrapAtSpaces) {
  EXPECT_EQ(WrapForTooltip("aaa bbb ccc", 7), "aaa bbb\\nccc");
  EXPECT_EQ(WrapForTooltip("short", 64), "short");
  EXPECT_EQ(WrapForTooltip("averyveryverylongword b", 5), "averyveryverylongword\\nb");
}

TEST(EncoderSettings, OBSSettingsBecomeLibraryValues) {
  struct Case {
    const char* json;
    double fps;
    int32_t gop, target, maximum, rc, speed, bframes, quality, cap;
  };
  const Case cases[] = {
      // Defaults: CBR has its peak at the target; two seconds at 30 fps.
      {"{}", 30, 60, 2500, 2500, H264RCModeCBR, H264SearchModeBalanced, 2, 23, 0},
      {R"({"rate_control":"VBR","bitrate":4000,"max_bitrate":6000,"keyint_sec":1,"speed":"quality","bframes":0})",
       60, 60, 4000, 6000, H264RCModeVBR, H264SearchModeQuality, 0, 23, 0},
      // 10 s at 60 fps is past the longest GOP; x264's preset names are taken.
      {R"({"rate_control":"vbr","bitrate":3000,"max_bitrate":5000,"keyint_sec":10,"speed":"ultrafast"})", 60,
       463, 3000, 5000, H264RCModeVBR, H264SearchModeSpeed, 2, 23, 0},
      // keyint_sec 0 leaves the library's own GOP size.
      {R"({"keyint_sec":0})", 30, -999, 2500, 2500, H264RCModeCBR, H264SearchModeBalanced, 2, 23, 0},
      // CRF, as obs_x264 names it, with a cap.
      {R"({"rate_control":"CRF","crf":18,"crf-maxrate":8000})", 30, 60, 2500, 3000, H264RCModeCRF,
       H264SearchModeBalanced, 2, 18, 8000},
  };
  for (const Case& c : cases) {
    EncoderRequest request = Read(c.json, Context(c.fps));
    const std::vector<PropertySetting>& values = request.values;
    EXPECT_EQ(ValueOf(values, H264PropGopSize), c.gop) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropTargetKbps), c.target) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropMaxKbps), c.maximum) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropRCMode), c.rc) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropSearchMode), c.speed) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropBFrames), c.bframes) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropQuality), c.quality) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropQualityMaxKbps), c.cap) << c.json;
    EXPECT_EQ(request.warnings.size(), c.gop == 463 ? 1u : 0u) << c.json;
    EXPECT_EQ(request.refusal, "") << c.json;
    // Table order: the GOP size goes in before the B frames it bounds.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1].row, values[i].row) << c.json;
  }
}

// A number the library does not take becomes the nearest it takes, and the
// warning names both.
TEST(EncoderSettings, ValuesOutsideWhatTheLibraryTakesAreClampedWithAWarning) {
  struct Case {
    const char* json;
    const GUID* key;
    int32_t used;
    const char* asked;  // in the warning, beside the value used
  };
  const Case cases[] = {
      {R"({"bitrate":100000})", &H264PropTargetKbps, 65535, "100000"},
      {R"({"bitrate":10})", &H264PropTargetKbps, 41, "10"},
      {R"({"bitrate":-5})", &H264PropTargetKbps, 41, "-5"},
      {R"({"bitrate":5000000000})", &H264PropTargetKbps, 65535, "5000000000"},
      {R"({"rate_control":"VBR","bitrate":3000,"max_bitrate":1000})", &H264PropMaxKbps, 3000, "1000"},
      {R"({"rate_control":"VBR","bitrate":3000,"max_bitrate":90000})", &H264PropMaxKbps, 65535, "90000"},
      {R"({"rate_control":"CRF","crf":0})", &H264PropQuality, 1, "0"},
      {R"({"rate_control":"CRF","crf":60})", &H264PropQuality, 51, "60"},
      // A cap of 20 is a cap: the lowest there is, not none.
      {R"({"rate_control":"CRF","crf-maxrate":20})", &H264PropQualityMaxKbps, 41, "20"},
      {R"({"bframes":20})", &H264PropBFrames, 12, "20"},
      // One reference frame is not among the counts the library takes.
      {R"({"refs":1})", &H264PropRefFrames, 2, "1"},
      // Below the GOP size: one second at 10 fps is 10 frames.
      {R"({"keyint_sec":1,"refs":16})", &H264PropRefFrames, 9, "16"},
      {R"({"keyint_sec":-3})", &H264PropGopSize, -999, "-3"},
      // Baseline has no B-frames and no fields.
      {R"({"profile":"baseline","bframes":3})", &H264PropBFrames, 0, "baseline"},
      {R"({"profile":"baseline","bframes":0,"interlace":"bff"})", &H264PropPicCodingMode, -1,
       "Bottom Field First"},
  };
  for (const Case& c : cases) {
    EncoderRequest request = Read(c.json, Context(10));
    // -1: progressive, which the warning says in words.
    EXPECT_EQ(ValueOf(request.values, *c.key), c.used == -1 ? H264PicCodingProgressive : c.used) << c.json;
    ASSERT_EQ(request.warnings.size(), 1u) << c.json;
    const std::string& warning = request.warnings[0];
    EXPECT_NE(warning.find(c.asked), std::string::npos) << warning;
    const std::string used = c.used == -1 ? "progressive" : std::to_string(c.used);
    if (c.used != -999) {
      EXPECT_NE(warning.find(used), std::string::npos) << warning;
    }
    EXPECT_EQ(request.refusal, "") << c.json;
  }
  // The rates of a change while encoding, clamped the same way.
  std::vector<std::string> warnings;
  Data live = Settings(R"({"bitrate":80000})");
  std::vector<PropertySetting> rates = ReadRateSettings(live.get(), &warnings);
  EXPECT_EQ(ValueOf(rates, H264PropTargetKbps), 65535);
  EXPECT_EQ(ValueOf(rates, H264PropMaxKbps), 65535);
  EXPECT_EQ(ValueOf(rates, H264PropQualityMaxKbps), 0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("80000"), std::string::npos);
}

// Where no number can stand for the value, the start is refused with why.
TEST(EncoderSettings, ValuesNoClampCanMeanAreRefusedWithTheReason) {
  struct Case {
    const char* json;
    bool hardware;
    std::vector<const char*> said;
  };
  const Case cases[] = {
      {R"({"profile":"extended"})", false, {"extended", "baseline, main, high"}},
      {R"({"speed":"warp"})", false, {"warp", "quality, balanced, speed"}},
      {R"({"rate_control":"ABR"})", false, {"ABR", "CBR, VBR, CRF"}},
      {R"({"interlace":"sideways"})", false, {"sideways", "Top Field First"}},
      {R"({"level":45})", false, {"45", "Auto"}},
      {R"({"sar":"wide"})", false, {"wide", "W:H"}},
      {R"({"sar":"0:1"})", false, {"0:1"}},
      {R"({"impl":"hardware"})", false, {"on", "no hardware H.264 encoder"}},
  };
  for (const Case& c : cases) {
    EncoderRequest request = Read(c.json, Context(30, 1280, 720, c.hardware));
    for (const char* text : c.said)
      EXPECT_NE(request.refusal.find(text), std::string::npos) << request.refusal;
  }
  // The old word for High, and hardware where there is some, are taken.
  EXPECT_EQ(ValueOf(Read(R"({"profile":"unrestricted"})").values, H264PropProfile), H264ProfileUnrestricted);
  EncoderRequest hardware = Read(R"({"impl":"hardware"})", Context(30, 1280, 720, true));
  EXPECT_EQ(hardware.refusal, "");
  EXPECT_EQ(ValueOf(hardware.values, H264PropImplement), H264ImplementHardware);
}

// obs_x264's tune: zerolatency is the lowest delay, and as x264's it codes
// no B-frames unless they were set; the library's own words are taken.
TEST(EncoderSettings, TheTuneSetsTheDelay) {
  struct Case {
    const char* json;
    int32_t latency, bFrames;
  };
  const Case cases[] = {
      {"{}", kLatencyWithoutTune, 2},
      {R"({"tune":"zerolatency"})", H264LatencyLowest, 0},
      {R"({"tune":"zerolatency","bframes":2})", H264LatencyLowest, 2},
      {R"({"tune":"throughput"})", H264LatencyThroughput, 2},
      {R"({"tune":"default"})", H264LatencyDefault, 2},
  };
  for (const Case& c : cases) {
    EncoderRequest request = Read(c.json);
    EXPECT_EQ(request.refusal, "") << c.json;
    EXPECT_EQ(ValueOf(request.values, H264PropLatency), c.latency) << c.json;
    EXPECT_EQ(ValueOf(request.values, H264PropBFrames), c.bFrames) << c.json;
  }
  // x264's other tunes change what the library has no setting for.
  const std::string refusal = Read(R"({"tune":"film"})").refusal;
  EXPECT_NE(refusal.find("film"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("(None), zerolatency"), std::string::npos) << refusal;
}

TEST(EncoderSettings, TheColourDescriptionFollowsOBSColourSpaceAndRange) {
  struct Case {
    video_colorspace space;
    video_range_type range;
    int32_t coded, primaries, transfer, matrix;
  };
  const Case cases[] = {
      {VIDEO_CS_DEFAULT, VIDEO_RANGE_DEFAULT, H264ColourRangeLimited, H264PrimariesBT709, H264TransferBT709,
       H264MatrixBT709},
      {VIDEO_CS_709, VIDEO_RANGE_FULL, H264ColourRangeFull, H264PrimariesBT709, H264TransferBT709,
       H264MatrixBT709},
      {VIDEO_CS_601, VIDEO_RANGE_PARTIAL, H264ColourRangeLimited, H264PrimariesSMPTE170M,
       H264TransferSMPTE170M, H264MatrixSMPTE170M},
      {VIDEO_CS_SRGB, VIDEO_RANGE_FULL, H264ColourRangeFull, H264PrimariesBT709, H264TransferIEC61966_2_1,
       H264MatrixBT709},
      {VIDEO_CS_2100_PQ, VIDEO_RANGE_PARTIAL, H264ColourRangeLimited, H264PrimariesBT2020,
       H264TransferSMPTE2084, H264MatrixBT2020NC},
      {VIDEO_CS_2100_HLG, VIDEO_RANGE_PARTIAL, H264ColourRangeLimited, H264PrimariesBT2020,
       H264TransferARIBSTDB67, H264MatrixBT2020NC},
  };
  for (const Case& c : cases) {
    EncoderContext context = Context();
    context.colourSpace = c.space;
    context.range = c.range;
    const std::vector<PropertySetting> values = Read("{}", context).values;
    EXPECT_EQ(ValueOf(values, H264PropColourRange), c.coded) << c.space;
    EXPECT_EQ(ValueOf(values, H264PropColourPrimaries), c.primaries) << c.space;
    EXPECT_EQ(ValueOf(values, H264PropTransferCharacteristics), c.transfer) << c.space;
    EXPECT_EQ(ValueOf(values, H264PropMatrixCoefficients), c.matrix) << c.space;
  }
}

// The sample aspect ratio becomes the display aspect the library takes.
TEST(EncoderSettings, TheSampleAspectRatioBecomesTheDisplayAspect) {
  struct Case {
    const char* sar;
    int32_t width, height, across, down;
  };
  const Case cases[] = {
      {"auto", 1280, 720, -999, -999}, {"1:1", 1280, 720, 16, 9},   {"4:3", 1440, 1080, 16, 9},
      {"10:11", 720, 480, 15, 11},     {"40:33", 720, 576, 50, 33},
  };
  for (const Case& c : cases) {
    const std::string json = std::string(R"({"sar":")") + c.sar + "\"}";
    EncoderRequest request = Read(json.c_str(), Context(30, c.width, c.height));
    EXPECT_EQ(request.refusal, "") << c.sar;
    EXPECT_EQ(ValueOf(request.values, H264PropAspectWidth), c.across) << c.sar;
    EXPECT_EQ(ValueOf(request.values, H264PropAspectHeight), c.down) << c.sar;
  }
}

TEST(EncoderSettings, AdvancedValuesGoInOnlyWhenTheUserSetThem) {
  // Left alone, an advanced setting is not given to the library at all:
  // the library's own level and what the input format set stand.
  EncoderRequest untouched = Read("{}");
  for (const PaneSetting& setting : PaneSettings()) {
    if (setting.group == PaneGroup::kAdvanced) {
      EXPECT_EQ(ValueOf(untouched.values, *setting.row->key), -999) << setting.row->name;
    }
  }
  // Auto, and the library's own 5.2 which it stands for, leave the level alone.
  EXPECT_EQ(ValueOf(Read(R"({"level":0})").values, H264PropLevel), -999);
  EXPECT_EQ(ValueOf(Read(R"({"level":52})").values, H264PropLevel), -999);
  EncoderRequest set = Read(R"({"interlace":"tff","level":41,"refs":4})");
  EXPECT_EQ(ValueOf(set.values, H264PropPicCodingMode), H264PicCodingFieldTFF);
  EXPECT_EQ(ValueOf(set.values, H264PropLevel), 41);
  EXPECT_EQ(ValueOf(set.values, H264PropRefFrames), 4);
  EXPECT_TRUE(set.warnings.empty());
  EXPECT_EQ(set.refusal, "");
}

#ifdef KESTREL_SCRATCH_ROW
}  // namespace
#include KESTREL_SCRATCH_ROW
namespace {

// The scratch build's row, which only the table and a test header name, is
// in the advanced group with its label and tooltip from the locale.
TEST(EncoderSettings, TheScratchRowIsInThePane) {
  const PropertyRow* row = FindProperty(&H264PropScratch);
  ASSERT_NE(row, nullptr);
  const PaneSetting* setting = PaneSettingOf(*row);
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(setting->group, PaneGroup::kAdvanced);
  TheLocale().missing.clear();
  Properties props(MakeEncoderProperties(false));
  obs_property_t* p = obs_properties_get(Advanced(props.get()), setting->key.c_str());
  ASSERT_NE(p, nullptr) << setting->key;
  EXPECT_STREQ(obs_property_description(p), "Scratch");
  EXPECT_STREQ(obs_property_long_description(p), "A scratch row of a test build, which nothing reads");
  EXPECT_EQ(obs_property_int_max(p), 9);
  EXPECT_TRUE(TheLocale().missing.empty());
}
#endif

}  // namespace

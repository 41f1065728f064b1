// The settings pane and what it asks of the library, without OBS running:
// every settable row of the property table shows up, its label and tooltip
// come through the locale the build wrote, and OBS's settings turn into the
// values the library is given.
#include "hosts/obs/encoder_settings.h"

#include <gtest/gtest.h>
#include <util/text-lookup.h>

#include <memory>
#include <set>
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

Data Defaults() {
  Data settings(obs_data_create());
  SetEncoderDefaults(settings.get());
  return settings;
}

int32_t ValueOf(const std::vector<PropertySetting>& settings, const GUID& key, int32_t missing = -999) {
  const PropertyRow* row = FindProperty(&key);
  for (const PropertySetting& s : settings)
    if (s.row == row) return s.value;
  return missing;
}

TEST(EncoderSettings, EverySettableRowHasAPlaceShownByItsKind) {
  Properties props(MakeEncoderProperties());
  obs_properties_t* advanced = obs_property_group_content(obs_properties_get(props.get(), kAdvancedGroupKey));
  ASSERT_NE(advanced, nullptr);
  Data settings = Defaults();
  for (const PropertyRow& row : kPropertyTable) {
    std::string key = kestrel_client::SettingName(row, '_');
    obs_property_t* p = obs_properties_get(advanced, key.c_str());
    if (!row.settable || IsMainProperty(row)) {
      EXPECT_EQ(p, nullptr) << row.name << " belongs to the main settings or is read only";
      continue;
    }
    ASSERT_NE(p, nullptr) << row.name << " has no setting " << key;
    obs_property_type expected = row.kind == PropertyKind::kWord || row.kind == PropertyKind::kLevel
                                     ? OBS_PROPERTY_LIST
                                 : row.kind == PropertyKind::kFlag ? OBS_PROPERTY_BOOL
                                                                   : OBS_PROPERTY_INT;
    EXPECT_EQ(obs_property_get_type(p), expected) << row.name;
    if (row.kind == PropertyKind::kWord) {
      ASSERT_EQ(obs_property_list_item_count(p), row.words.size()) << row.name;
      EXPECT_STREQ(obs_data_get_default_string(settings.get(), key.c_str()), WordOf(row, row.defaultValue))
          << row.name;
    } else if (row.kind == PropertyKind::kLevel) {
      size_t levels = 0;
      for (const PropertyRange& range : row.rule.ranges) levels += range.high - range.low + 1;
      EXPECT_EQ(obs_property_list_item_count(p), levels) << row.name;
      EXPECT_EQ(obs_data_get_default_int(settings.get(), key.c_str()), row.defaultValue) << row.name;
    } else if (row.kind == PropertyKind::kRatio) {
      // 0: the display aspect the picture size gives.
      EXPECT_EQ(obs_data_get_default_int(settings.get(), key.c_str()), 0) << row.name;
    } else if (row.kind != PropertyKind::kFlag) {
      // The reference frames: 0, the speed's choice.
      EXPECT_EQ(obs_data_get_default_int(settings.get(), key.c_str()), HostStartValue(row)) << row.name;
    }
  }
  // The main ones under obs_x264's names.
  for (const char* key :
       {kRateControlKey, kBitrateKey, kMaxBitrateKey, kKeyintKey, kSpeedKey, kProfileKey, kBFramesKey})
    EXPECT_NE(obs_properties_get(props.get(), key), nullptr) << key;
}

TEST(EncoderSettings, NamesAndLabelsComeFromTheRow) {
  const PaneSetting& aspect = *PaneSettingOf(*FindProperty(&H264PropAspectWidth));
  EXPECT_EQ(aspect.key, "aspect_width");
  EXPECT_EQ(LabelText(aspect), "Aspect width");
  EXPECT_EQ(PaneSettingOf(*FindProperty(&H264PropRefFrames))->key, "refs");  // the tool's option
  EXPECT_EQ(LabelText(*PaneSettingOf(*FindProperty(&H264PropIOPattern))), "IO pattern");
  EXPECT_EQ(PaneSettingOf(*FindProperty(&H264PropWidth)), nullptr) << "read only";
}

// Every label and tooltip the pane shows comes through obs_module_text from
// the locale file the build wrote; those of the rows read as the rows say.
TEST(EncoderSettings, EveryLabelAndTooltipResolvesThroughTheLocale) {
  ASSERT_NE(TheLocale().lookup, nullptr) << KESTREL_TEST_OBS_LOCALE;
  TheLocale().missing.clear();
  Properties props(MakeEncoderProperties());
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
      for (const PaneSetting& setting : PaneSettings()) {
        if (setting.key != key) continue;
        if (!setting.main) {
          EXPECT_EQ(obs_property_description(p), LabelText(setting)) << key;
        }
        if (setting.asRow) {
          ASSERT_NE(tooltip, nullptr) << key;
          EXPECT_EQ(tooltip, DescriptionText(setting)) << key;
        }
      }
    }
  };
  check(props.get(), check);
  EXPECT_GE(shown, PaneSettings().size());
}

TEST(EncoderSettings, OBSSettingsBecomeLibraryValues) {
  struct Case {
    const char* json;
    double fps;
    int32_t gop, target, maximum, rc, speed, bframes;
  };
  const Case cases[] = {
      // Defaults: CBR has its peak at the target; two seconds at 30 fps.
      {"{}", 30, 60, 2500, 2500, H264RCModeCBR, H264SearchModeBalanced, 2},
      {R"({"rate_control":"VBR","bitrate":4000,"max_bitrate":6000,"keyint_sec":1,"speed":"quality","bframes":0})",
       60, 60, 4000, 6000, H264RCModeVBR, H264SearchModeQuality, 0},
      // A peak below the target is raised to it; 10 s at 60 fps is past the longest GOP.
      {R"({"rate_control":"vbr","bitrate":3000,"max_bitrate":1000,"keyint_sec":10,"speed":"speed"})", 60, 463,
       3000, 3000, H264RCModeVBR, H264SearchModeSpeed, 2},
      // keyint_sec 0 leaves the library's own GOP size.
      {R"({"keyint_sec":0})", 30, -999, 2500, 2500, H264RCModeCBR, H264SearchModeBalanced, 2},
  };
  for (const Case& c : cases) {
    Data settings(obs_data_create_from_json(c.json));
    SetEncoderDefaults(settings.get());
    std::vector<std::string> notes;
    std::vector<PropertySetting> values = ReadEncoderSettings(settings.get(), c.fps, &notes);
    EXPECT_EQ(ValueOf(values, H264PropGopSize), c.gop) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropTargetKbps), c.target) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropMaxKbps), c.maximum) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropRCMode), c.rc) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropSearchMode), c.speed) << c.json;
    EXPECT_EQ(ValueOf(values, H264PropBFrames), c.bframes) << c.json;
    EXPECT_EQ(notes.size(), c.gop == 463 ? 1u : 0u) << c.json;
    // Table order: the GOP size goes in before the B frames it bounds.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1].row, values[i].row) << c.json;
  }
}

TEST(EncoderSettings, AdvancedValuesGoInOnlyWhenTheUserSetThem) {
  Data settings = Defaults();
  std::vector<std::string> notes;
  // Left alone, an advanced setting is not given to the library at all:
  // what the input format set (the display aspect) stands.
  std::vector<PropertySetting> untouched = ReadEncoderSettings(settings.get(), 30, &notes);
  for (const PropertyRow& row : kPropertyTable) {
    if (row.settable && !IsMainProperty(row)) {
      EXPECT_EQ(ValueOf(untouched, *row.key), -999) << row.name;
    }
  }
  // A ratio term of 0 keeps the picture's own.
  obs_data_set_int(settings.get(), "aspect_width", 0);
  EXPECT_EQ(ValueOf(ReadEncoderSettings(settings.get(), 30, &notes), H264PropAspectWidth), -999);
  obs_data_set_int(settings.get(), "aspect_width", 16);
  obs_data_set_string(settings.get(), "interlace", "tff");
  obs_data_set_int(settings.get(), "level", 41);
  std::vector<PropertySetting> values = ReadEncoderSettings(settings.get(), 30, &notes);
  EXPECT_EQ(ValueOf(values, H264PropAspectWidth), 16);
  EXPECT_EQ(ValueOf(values, H264PropPicCodingMode), H264PicCodingFieldTFF);
  EXPECT_EQ(ValueOf(values, H264PropLevel), 41);
  EXPECT_TRUE(notes.empty());
  // A word the table does not know is reported and left out.
  obs_data_set_string(settings.get(), "interlace", "sideways");
  values = ReadEncoderSettings(settings.get(), 30, &notes);
  EXPECT_EQ(ValueOf(values, H264PropPicCodingMode), -999);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("interlace"), std::string::npos);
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
  EXPECT_FALSE(setting->main);
  TheLocale().missing.clear();
  Properties props(MakeEncoderProperties());
  obs_properties_t* advanced = obs_property_group_content(obs_properties_get(props.get(), kAdvancedGroupKey));
  obs_property_t* p = obs_properties_get(advanced, setting->key.c_str());
  ASSERT_NE(p, nullptr) << setting->key;
  EXPECT_STREQ(obs_property_description(p), "Scratch");
  EXPECT_STREQ(obs_property_long_description(p), row->help);
  EXPECT_EQ(obs_property_int_max(p), 9);
  EXPECT_TRUE(TheLocale().missing.empty());
}
#endif

}  // namespace

// The property store's operations and status codes, through the catalogue.
#include <gtest/gtest.h>

#include <memory>

#include "config/property_table.h"
#include "tests/support/test_config.h"

namespace {

// Drives the property store through its reads, writes, reset and commit, and compares the status
// codes and the settings record with a table of keys and defaults written out by hand. A write
// through SetValue has to pass IsSupported and then Validate before it reaches the record, and
// Apply runs only on Commit. TestConfig counts the calls to these three hooks and can make them
// throw, so a test sees how far a call got. OneValueStore, whose hooks accept everything, covers
// what the catalogue does not offer: a value that is not writable and one bound to no field.
struct CatalogueRow {
  const GUID* key;
  int32_t defaultValue;
  // Null where no int32_t member is compared; such a row is checked through the store's own
  // answers alone.
  int32_t H264EncoderConfig::*field;
};

// Catalogue order, which is also the order ResetToDefaults walks.
const CatalogueRow kCatalogue[] = {
    {&H264PropProfile, 89, nullptr},
    {&H264PropLevel, 52, nullptr},
    {&H264PropGopSize, 30, &H264EncoderConfig::gopSize},
    {&H264PropBFrames, 2, &H264EncoderConfig::bFrames},
    {&H264PropRefFrames, 3, &H264EncoderConfig::refFrames},
    {&H264PropRCMode, 2, nullptr},
    {&H264PropMaxKbps, 400, &H264EncoderConfig::maxKbps},
    {&H264PropTargetKbps, 288, &H264EncoderConfig::targetKbps},
    {&H264PropPicCodingMode, 0, nullptr},
    {&H264PropSearchMode, 0, nullptr},
    {&H264PropWidth, 320, &H264EncoderConfig::width},
    {&H264PropHeight, 240, &H264EncoderConfig::height},
    {&H264PropFrameRate, 2997, &H264EncoderConfig::frameRate},
    {&H264PropAspectWidth, 4, &H264EncoderConfig::aspectWidth},
    {&H264PropAspectHeight, 3, &H264EncoderConfig::aspectHeight},
    {&H264PropHardwareAvailable, 1, &H264EncoderConfig::hardwareAvailable},
    {&H264PropIOPattern, 2, nullptr},
    {&H264PropImplement, 0, nullptr},
    {&H264PropQuality, 23, &H264EncoderConfig::quality},
    {&H264PropQualityMaxKbps, 0, &H264EncoderConfig::qualityMaxKbps},
    {&H264PropColourRange, 2, &H264EncoderConfig::colourRange},
    {&H264PropColourPrimaries, 2, &H264EncoderConfig::colourPrimaries},
    {&H264PropTransferCharacteristics, 2, &H264EncoderConfig::transferCharacteristics},
    {&H264PropMatrixCoefficients, 2, &H264EncoderConfig::matrixCoefficients},
    {&H264PropLatency, 0, &H264EncoderConfig::latency},
    {&H264PropKeyFrameRequest, 0, &H264EncoderConfig::keyFrameRequest},
};

// Differs from the catalogue's keys, so it serves both as a key the store must refuse and as the
// single key of OneValueStore.
const GUID kUnknownKey = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The tag and the integer are given separately, so that a test can pass a value whose tag does not
// match what it holds.
VARIANT IntVariant(int32_t value, VARTYPE vt = VT_INT) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.intVal = value;
  return v;
}

TEST(PropertyStore, BuildsTheCatalogueWithDefaultsInTheRecord) {
  TestConfig store;
  ASSERT_TRUE(store.IsBuilt());
  // The count is taken from the property table and not from kCatalogue, so a build that adds a row
  // to the table still passes.
  EXPECT_EQ(store.ValueCount(), kPropertyTable.size());
  const H264EncoderConfig& c = store.Settings();
  // These fields have no member pointer in kCatalogue, so they are compared by name here.
  EXPECT_EQ(c.profile, H264ProfileUnrestricted);
  EXPECT_EQ(c.level, H264Level52);
  EXPECT_EQ(c.rcMode, H264RCModeVBR);
  EXPECT_EQ(c.ioPattern, H264IOPatternSystemMemory);
  EXPECT_EQ(c.inputFormat, 0);  // no property binds it
  for (const CatalogueRow& row : kCatalogue) {
    VARIANT value, def;
    VariantInit(&value);
    VariantInit(&def);
    EXPECT_EQ(store.GetValue(row.key, &value), S_OK);
    EXPECT_EQ(store.GetDefault(row.key, &def), S_OK);
    EXPECT_EQ(value.vt, VT_INT);
    EXPECT_EQ(def.vt, VT_INT);
    EXPECT_EQ(value.intVal, row.defaultValue);
    EXPECT_EQ(def.intVal, row.defaultValue);
    // Reading through a null member pointer is undefined, so rows without one must be skipped.
    if (row.field) {
      EXPECT_EQ(c.*row.field, row.defaultValue);
    }
  }
  // Every row of the table, the catalogue's and any added since.
  for (const PropertyRow& row : kPropertyTable) {
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(store.GetValue(row.key, &value), S_OK) << row.name;
    EXPECT_EQ(value.intVal, row.defaultValue) << row.name;
  }
}

TEST(PropertyStore, NullPointersAnswerEPointer) {
  TestConfig store;
  VARIANT v = IntVariant(5);
  EXPECT_EQ(store.GetValue(nullptr, &v), E_POINTER);
  EXPECT_EQ(store.GetValue(&H264PropGopSize, nullptr), E_POINTER);
  EXPECT_EQ(store.GetDefault(nullptr, &v), E_POINTER);
  EXPECT_EQ(store.GetDefault(&H264PropGopSize, nullptr), E_POINTER);
  EXPECT_EQ(store.SetValue(nullptr, &v), E_POINTER);
  EXPECT_EQ(store.SetValue(&H264PropGopSize, nullptr), E_POINTER);
  EXPECT_EQ(store.StoreValue(nullptr, &v), E_POINTER);
  // The null checks come before the hooks, which therefore need not expect a null pointer from the
  // store.
  EXPECT_EQ(store.isSupportedCalls + store.validateCalls, 0);
}

TEST(PropertyStore, UnknownKeyIsRefusedAndLeavesTheVariantEmpty) {
  TestConfig store;
  // One byte off a catalogue key is still unknown: all sixteen bytes count.
  GUID almost = H264PropGopSize;
  // Changes the last byte of the key, the one a comparison that stops early would miss.
  almost.Data4[7] ^= 1;
  for (const GUID* key : {&kUnknownKey, static_cast<const GUID*>(&almost)}) {
    // Starts out as an integer, so that VT_EMPTY afterwards shows that the store cleared it and
    // did not merely leave it alone.
    VARIANT v = IntVariant(7);
    EXPECT_EQ(store.GetValue(key, &v), E_INVALIDARG);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v = IntVariant(7);
    EXPECT_EQ(store.GetDefault(key, &v), E_INVALIDARG);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v = IntVariant(7);
    EXPECT_EQ(store.StoreValue(key, &v), E_INVALIDARG);
    EXPECT_EQ(store.SetValue(key, &v), E_INVALIDARG);
  }
}

TEST(PropertyStore, VariantThatHeldAStringIsReleased) {
  TestConfig store;
  static const OLECHAR text[] = u"a string the store must free";
  // The first pass tests GetValue and the second GetDefault, each with a fresh string.
  for (int op = 0; op < 2; ++op) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The VARIANT owns this string, so the store has to release it before writing its integer. The
    // test frees nothing itself, because the VARIANT holds a plain integer afterwards.
    v.bstrVal = SysAllocString(text);
    ASSERT_NE(v.bstrVal, nullptr);
    // LeakSanitizer reports the string if the store overwrote it unreleased.
    EXPECT_EQ(op == 0 ? store.GetValue(&H264PropWidth, &v) : store.GetDefault(&H264PropWidth, &v), S_OK);
    EXPECT_EQ(v.vt, VT_INT);
    EXPECT_EQ(v.intVal, 320);
  }
}

TEST(PropertyStore, SetValueReadsOnlyTheIntegerMember) {
  TestConfig store;
  VARIANT i4 = IntVariant(17, VT_I4);
  EXPECT_EQ(store.SetValue(&H264PropGopSize, &i4), S_OK);
  EXPECT_EQ(store.Get(H264PropGopSize), 17);
  // The record changes as soon as SetValue succeeds; Commit is needed only to run Apply.
  EXPECT_EQ(store.Settings().gopSize, 17);
  // The tag is not consulted at all.
  VARIANT untagged = IntVariant(40, VT_EMPTY);
  EXPECT_EQ(store.SetValue(&H264PropGopSize, &untagged), S_OK);
  EXPECT_EQ(store.Settings().gopSize, 40);
  EXPECT_EQ(store.applyCalls, 0);  // nothing takes effect before a commit
}

TEST(PropertyStore, KeysTheHostMayNotSetAreRefusedBeforeValidation) {
  TestConfig store;
  for (const GUID* key : {&H264PropWidth, &H264PropHeight, &H264PropFrameRate, &H264PropHardwareAvailable}) {
    VARIANT v = IntVariant(1);
    // Set back for each key, so that the check below speaks for that key alone.
    store.validateCalls = 0;
    EXPECT_EQ(store.SetValue(key, &v), E_INVALIDARG);
    EXPECT_EQ(store.validateCalls, 0);
  }
  EXPECT_EQ(store.Settings().width, 320);
  EXPECT_EQ(store.Settings().height, 240);
  EXPECT_EQ(store.Settings().frameRate, 2997);
  EXPECT_EQ(store.Settings().hardwareAvailable, 1);
}

TEST(PropertyStore, RefusedValueLeavesTheField) {
  TestConfig store;
  // 464 is one above the highest GOP size taken, and 100 is not among the accepted profiles.
  EXPECT_EQ(store.Set(H264PropGopSize, 464), E_INVALIDARG);
  EXPECT_EQ(store.Set(H264PropProfile, 100), E_INVALIDARG);
  EXPECT_EQ(store.Settings().gopSize, 30);
  EXPECT_EQ(store.Get(H264PropProfile), 89);
  // Two calls show that both values got past IsSupported and were refused by Validate.
  EXPECT_EQ(store.validateCalls, 2);
}

TEST(PropertyStore, ResetToDefaultsRestoresEveryValueIncludingHostReadOnly) {
  TestConfig store;
  H264EncoderConfig& c = store.Settings();
  // These four are written straight into the record, as SetValue refuses their keys.
  c.width = 1280;
  c.height = 720;
  c.frameRate = 5000;
  c.hardwareAvailable = 0;
  // The GOP goes first: the 4 B frames that follow are the most that a GOP of 5 allows.
  ASSERT_EQ(store.Set(H264PropGopSize, 5), S_OK);
  ASSERT_EQ(store.Set(H264PropBFrames, 4), S_OK);
  ASSERT_EQ(store.Set(H264PropAspectWidth, -5), S_OK);
  ASSERT_EQ(store.Set(H264PropImplement, 1), S_OK);
  c.inputFormat = KestrelInputFormatNV12;
  // The Set calls above have counted already; from zero, the sum at the end shows the reset alone.
  store.validateCalls = store.isSupportedCalls = 0;
  // The reset runs no hook, so no rule can refuse a default because of values that are not yet
  // restored.
  store.ResetToDefaults();
  for (const CatalogueRow& row : kCatalogue) EXPECT_EQ(store.Get(*row.key), row.defaultValue);
  EXPECT_EQ(c.inputFormat, 1);  // not a property
  EXPECT_EQ(store.validateCalls + store.isSupportedCalls + store.applyCalls, 0);
}

TEST(PropertyStore, CommitAnswersWhatApplyAnswers) {
  TestConfig store;
  // Both success and failure codes must come back unchanged, including a 1, which is a success but
  // not S_OK.
  for (HRESULT result : {S_OK, E_FAIL, HRESULT(1), HRESULT(-8)}) {
    store.applyResult = result;
    EXPECT_EQ(store.Commit(), result);
  }
  store.throwInApply = true;
  // The exception must not reach the caller; it is turned into a status.
  EXPECT_EQ(store.Commit(), E_UNEXPECTED);
  // Four results and the call that threw make five.
  EXPECT_EQ(store.applyCalls, 5);
}

TEST(PropertyStore, ExceptionFromValidateIsAnsweredUnexpected) {
  TestConfig store;
  store.throwInValidate = true;
  EXPECT_EQ(store.Set(H264PropGopSize, 10), E_UNEXPECTED);
  // Validate runs before the write, so an exception in it leaves the default of 30.
  EXPECT_EQ(store.Settings().gopSize, 30);
}

TEST(PropertyStore, DestructionThroughTheBaseFreesEveryValue) {
  // LeakSanitizer checks that values and descriptors are all released.
  for (int i = 0; i < 3; ++i) {
    // Deleting through a base pointer frees the derived part only with a virtual destructor. The
    // middle store is built with hardware, the others without.
    std::unique_ptr<CImplementPintailConfig> store(new TestConfig(i == 1));
    EXPECT_EQ(store->ValueCount(), kPropertyTable.size());
  }
}

// A store of one value under kUnknownKey that takes every key and value,
// over a record of one field.
class OneValueStore : public CPintailConfig<int32_t> {
 public:
  // The base is constructed before field, so only its address may be used there; the initial 3 is
  // written after the base constructor returns.
  OneValueStore() : CPintailConfig<int32_t>(&field) {}
  HRESULT Validate(const GUID*, const VARIANT*) override { return S_OK; }
  HRESULT IsSupported(const GUID*) override { return S_OK; }
  HRESULT Apply() override { return S_OK; }
  using CPintailConfig<int32_t>::AddTypedValue;
  using CPintailConfig<int32_t>::AddValue;
  // Differs from the defaults of 9 and 7 used below, so any write of a default into the field
  // would show.
  int32_t field = 3;
};

TEST(PropertyStore, ValueThatIsNotWritableIsDeniedAndNotReset) {
  OneValueStore store;
  // The false makes the value not writable; its default of 9 is not copied into the field, which
  // keeps its 3.
  store.AddValue(std::unique_ptr<CPintailConfigValueWrapper>(new CPintailConfigTypedValue<int32_t>(
      &kUnknownKey, std::make_unique<CPintailConfigValueInfo>(), false, &store.field, 9)));
  VARIANT v = IntVariant(5);
  // Both hooks of this store answer S_OK, so the refusal comes from the value itself.
  EXPECT_EQ(store.SetValue(&kUnknownKey, &v), E_ACCESSDENIED);
  EXPECT_EQ(store.StoreValue(&kUnknownKey, &v), E_ACCESSDENIED);
  // A reset passes over a value that is not writable, or the field would now be 9.
  store.ResetToDefaults();
  EXPECT_EQ(store.field, 3);
  EXPECT_EQ(store.GetDefault(&kUnknownKey, &v), S_OK);
  EXPECT_EQ(v.intVal, 9);
}

// A value no field binds keeps its own: what a row without a settings field
// gets from the store.
TEST(PropertyStore, ValueWithoutAFieldKeepsItsOwn) {
  OneValueStore store;
  // With a null field the value lives in the store, starting from the default of 7.
  store.AddTypedValue<int32_t>(&kUnknownKey, nullptr, 7);
  VARIANT v = IntVariant(0);
  EXPECT_EQ(store.GetValue(&kUnknownKey, &v), S_OK);
  EXPECT_EQ(v.intVal, 7);  // starts at its default
  VARIANT set = IntVariant(-12);
  EXPECT_EQ(store.SetValue(&kUnknownKey, &set), S_OK);
  EXPECT_EQ(store.GetValue(&kUnknownKey, &v), S_OK);
  EXPECT_EQ(v.intVal, -12);
  store.ResetToDefaults();
  EXPECT_EQ(store.GetValue(&kUnknownKey, &v), S_OK);
  EXPECT_EQ(v.intVal, 7);
  EXPECT_EQ(store.field, 3);  // the record is never touched
}

}  // namespace

#include "hosts/gstreamer/colour_caps.h"

#include "config/property_table.h"

namespace {

constexpr int32_t kUnspecified = 2;  // H.264's code for "unspecified" in primaries, transfer and matrix

// The name gst-inspect-1.0 gives a value of GStreamer's, for the warning.
std::string Nick(GType type, gint value) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  const GEnumValue* v = g_enum_get_value(klass, value);
  std::string name = v ? v->value_nick : std::to_string(value);
  g_type_class_unref(klass);
  return name;
}

// The part for the row of `key`: GStreamer's code (its own "unknown" is 2
// already), or unspecified, named as lost, where the row takes no such code.
ColourPart Part(const GUID& key, guint iso, bool known, const std::string& name) {
  const PropertyRow* row = FindProperty(&key);
  const int32_t code = static_cast<int32_t>(iso);
  if (row && PropertyAccepts(*row, code, INT32_MAX, true) && (code != kUnspecified || !known))
    return {&key, code, ""};
  return {&key, kUnspecified, known ? name : ""};
}

}  // namespace

std::vector<ColourPart> ColourPartsOf(const GstVideoColorimetry& c) {
  const int32_t range = c.range == GST_VIDEO_COLOR_RANGE_0_255    ? H264ColourRangeFull
                        : c.range == GST_VIDEO_COLOR_RANGE_16_235 ? H264ColourRangeLimited
                                                                  : H264ColourRangeUnspecified;
  return {
      {&H264PropColourRange, range, ""},
      Part(H264PropColourPrimaries, gst_video_color_primaries_to_iso(c.primaries),
           c.primaries != GST_VIDEO_COLOR_PRIMARIES_UNKNOWN,
           "primaries " + Nick(GST_TYPE_VIDEO_COLOR_PRIMARIES, c.primaries)),
      Part(H264PropTransferCharacteristics, gst_video_transfer_function_to_iso(c.transfer),
           c.transfer != GST_VIDEO_TRANSFER_UNKNOWN,
           "transfer " + Nick(GST_TYPE_VIDEO_TRANSFER_FUNCTION, c.transfer)),
      Part(H264PropMatrixCoefficients, gst_video_color_matrix_to_iso(c.matrix),
           c.matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN,
           "matrix " + Nick(GST_TYPE_VIDEO_COLOR_MATRIX, c.matrix)),
  };
}

GstVideoColorimetry ColorimetryOf(const SequenceHeader& h) {
  GstVideoColorimetry c{};
  c.range = !h.signalType ? GST_VIDEO_COLOR_RANGE_UNKNOWN
            : h.fullRange ? GST_VIDEO_COLOR_RANGE_0_255
                          : GST_VIDEO_COLOR_RANGE_16_235;
  c.matrix = gst_video_color_matrix_from_iso(guint(h.matrix));
  c.transfer = gst_video_transfer_function_from_iso(guint(h.transfer));
  c.primaries = gst_video_color_primaries_from_iso(guint(h.primaries));
  return c;
}

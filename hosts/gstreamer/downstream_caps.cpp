/*
 * Turns the caps a source pad's peer accepts into a stream format and ordered lists of profiles
 * and levels. ReadDownstream intersects them with the pad's template, narrows the result to one
 * stream format, and reads the words from that alone. Order matters throughout, since the earlier
 * entries are the ones downstream prefers.
 */
#include "hosts/gstreamer/downstream_caps.h"

#include <gst/pbutils/codec-utils.h>

#include <algorithm>

namespace {

// The strings of a caps field, a single one or a list; none when absent.
void AddStrings(const GValue* value, std::vector<std::string>* out) {
  auto add = [out](const gchar* word) {
    // Keeps the first place of a repeated word, so preference order survives. ReadDownstream's
    // comparison of list sizes relies on there being no duplicates.
    if (word && std::find(out->begin(), out->end(), word) == out->end()) out->push_back(word);
  };
  if (G_VALUE_HOLDS_STRING(value)) {
    add(g_value_get_string(value));
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      const GValue* item = gst_value_list_get_value(value, i);
      if (G_VALUE_HOLDS_STRING(item)) add(g_value_get_string(item));
    }
  }
}

// The values of `field` over every structure, in order; empty when one
// structure leaves it open (any value).
std::vector<std::string> FieldWords(GstCaps* caps, const char* field) {
  std::vector<std::string> words;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, i), field);
    if (!value) return {};
    AddStrings(value, &words);
  }
  return words;
}

GstCaps* WithFormat(GstCaps* caps, const char* format) {
  GstCaps* filter = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, format, NULL);
  // The caller keeps its reference to caps, which lets ReadDownstream try a second format on the
  // same ones, and must unref the result.
  GstCaps* both = gst_caps_intersect_full(caps, filter, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(filter);
  return both;
}

}  // namespace

bool ReadDownstream(GstPad* src, Downstream* out) {
  *out = Downstream{};
  GstCaps* peer = gst_pad_peer_query_caps(src, nullptr);
  if (!peer || gst_caps_is_any(peer)) {
    if (peer) gst_caps_unref(peer);
    return true;
  }
  // Downstream's order first, within what the element makes.
  GstCaps* mine = gst_pad_get_pad_template_caps(src);
  GstCaps* allowed = gst_caps_intersect_full(peer, mine, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(peer);
  const bool taken = !gst_caps_is_empty(allowed);
  GstCaps* chosen = WithFormat(allowed, "byte-stream");
  // Empty allowed caps also come through here and set avc, so the return value has to be checked
  // before the format is used.
  if (gst_caps_is_empty(chosen)) {
    gst_caps_unref(chosen);
    chosen = WithFormat(allowed, "avc");
    out->avc = true;
  }
  // A list of every profile the element makes constrains nothing.
  const std::vector<std::string> all = FieldWords(mine, "profile");
  out->profiles = FieldWords(chosen, "profile");
  // Comparing sizes is enough: neither list has duplicates, and intersecting cannot add a profile
  // to those the template lists.
  if (out->profiles.size() == all.size()) out->profiles.clear();
  for (const std::string& level : FieldWords(chosen, "level")) {
    const guint8 idc = gst_codec_utils_h264_get_level_idc(level.c_str());
    // The lookup gives 41 for "4.1" and 0 for a word it does not know, which is left out.
    if (idc) out->levels.push_back(idc);
  }
  gst_caps_unref(chosen);
  gst_caps_unref(allowed);
  gst_caps_unref(mine);
  return taken;
}

std::vector<std::string> ProfilesSatisfied(const std::string& streamProfile) {
  if (streamProfile == "constrained-baseline") return {"constrained-baseline", "baseline", "main", "high"};
  if (streamProfile == "baseline") return {"baseline", "main", "high"};
  if (streamProfile == "main") return {"main", "high"};
  // Any other word, "high" included, satisfies only itself.
  return {streamProfile};
}

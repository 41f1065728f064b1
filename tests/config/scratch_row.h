// One row more, for a test build only (cmake -DKESTREL_SCRATCH_ROW=ON): the
// property table takes it after its own rows, so that check_scratch_row can
// show that a new row appears in kestrel-encode's --help, gst-inspect-1.0 and
// OBS's settings with no other edit. Nothing reads its value; the store keeps
// it. Its key is here, not in Kestrel.h: no host of a shipped library knows it.
#ifndef KESTREL_TESTS_CONFIG_SCRATCH_ROW_H
#define KESTREL_TESTS_CONFIG_SCRATCH_ROW_H

#include "config/property_table.h"

// clang-format off
static const GUID H264PropScratch = {0x7674B807, 0x530D, 0x4825, {0x98, 0x9A, 0x14, 0x2F, 0x83, 0x02, 0x4E, 0xEB}};
// clang-format on

constexpr PropertyRange kScratchRange[] = {{0, 9}};

constexpr PropertyRow kScratchRow = {
    .key = &H264PropScratch,
    .name = "H264PropScratch",
    .rule = {.ranges = kScratchRange},
    .kind = PropertyKind::kCount,
    .option = "scratch",
    .help = "a scratch row of a test build, which nothing reads",
    .accepted = "0 to 9",
    .fieldName = "scratch",
};

#endif  // KESTREL_TESTS_CONFIG_SCRATCH_ROW_H

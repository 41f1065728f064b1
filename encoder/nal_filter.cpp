#include "encoder/nal_filter.h"

#include <string.h>

namespace {

const int kNalSei = 6;
const int kNalFiller = 12;

// Offset of the next three-byte start code at or after `from`, or `length`.
// Emulation prevention keeps 00 00 01 out of every NAL unit's payload.
uint32_t NextStartCode(const uint8_t* data, uint32_t length, uint32_t from) {
  for (uint32_t i = from; i + 2 < length; ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // no start code can end before i + 3
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i;
    }
  }
  return length;
}

// Where the unit whose three-byte start code is at `code` begins: one byte
// earlier when its start code has the four-byte form.
uint32_t UnitBegin(const uint8_t* data, uint32_t code, uint32_t floor) {
  return code > floor && data[code - 1] == 0 ? code - 1 : code;
}

}  // namespace

uint32_t DropNalUnits(uint8_t* data, uint32_t length, int nalType) {
  uint32_t code = NextStartCode(data, length, 0);
  uint32_t begin = code < length ? UnitBegin(data, code, 0) : length;
  uint32_t write = begin;  // what precedes the first start code stays
  while (code < length) {
    const uint32_t payload = code + 3;
    const uint32_t nextCode = NextStartCode(data, length, payload);
    const uint32_t end = nextCode < length ? UnitBegin(data, nextCode, payload) : length;
    const bool drop = payload < length && (data[payload] & 0x1F) == nalType;
    if (!drop) {
      if (write != begin) memmove(data + write, data + begin, end - begin);
      write += end - begin;
    }
    code = nextCode;
    begin = end;
  }
  return write;
}

uint32_t FitNalUnits(uint8_t* data, uint32_t length, uint32_t limit) {
  if (length <= limit) return length;
  length = DropNalUnits(data, length, kNalFiller);
  if (length <= limit) return length;
  return DropNalUnits(data, length, kNalSei);
}

#include "remote/frame_ws/nal_units.hpp"

#include <algorithm>
#include <iterator>

namespace tavo::remote::frame_ws {
namespace {

// Length of the start code at `i`, 0 when there is none.
std::size_t start_code_at(ByteView d, std::size_t i) {
  if (i + 3 <= d.size() && d[i] == 0 && d[i + 1] == 0) {
    if (d[i + 2] == 1) return 3;
    if (i + 4 <= d.size() && d[i + 2] == 0 && d[i + 3] == 1) return 4;
  }
  return 0;
}

}  // namespace

bool starts_with_start_code(ByteView data) { return start_code_at(data, 0) != 0; }

std::vector<ByteView> split_annexb(ByteView data) {
  std::vector<ByteView> units;
  std::size_t unit_start = 0;
  bool open = false;
  auto close_unit = [&](std::size_t end) {
    while (end > unit_start && data[end - 1] == 0) --end;
    if (end > unit_start) units.push_back(data.subspan(unit_start, end - unit_start));
  };
  std::size_t i = 0;
  while (i + 3 <= data.size()) {
    // A start code needs two zero bytes: skip ahead quickly while byte i+2 rules one out.
    if (data[i + 2] > 1) {
      i += 3;
      continue;
    }
    const std::size_t sc = start_code_at(data, i);
    if (sc == 0) {
      ++i;
      continue;
    }
    if (open) close_unit(i);
    unit_start = i + sc;
    open = true;
    i += sc;
  }
  if (open) close_unit(data.size());
  return units;
}

AccessUnitInfo classify_access_unit(ByteView data, bool hevc) {
  AccessUnitInfo info;
  for (ByteView nal : split_annexb(data)) {
    if (hevc) {
      if (nal.size() < 2) continue;
      const unsigned type = (nal[0] >> 1) & 0x3F;
      if (type == 32) info.vps = nal;
      else if (type == 33) info.sps = nal;
      else if (type == 34) info.pps = nal;
      else if (type >= 16 && type <= 21) info.random_access = info.has_picture = true;
      else if (type < 32) info.has_picture = true;
    } else {
      const unsigned type = nal[0] & 0x1F;
      if (type == 7) info.sps = nal;
      else if (type == 8) info.pps = nal;
      else if (type == 5) info.random_access = info.has_picture = true;
      else if (type >= 1 && type <= 4) info.has_picture = true;
    }
  }
  return info;
}

void append_h264_filler(std::vector<std::uint8_t>& unit, std::size_t bytes) {
  // Start code, the NAL header (type 12), 0xFF bytes (no start code can form in them) and
  // the stop bit.
  constexpr std::uint8_t kHead[] = {0, 0, 0, 1, 12};
  const std::size_t ones = bytes > sizeof kHead + 1 ? bytes - sizeof kHead - 1 : 0;
  unit.insert(unit.end(), std::begin(kHead), std::end(kHead));
  unit.insert(unit.end(), ones, 0xFF);
  unit.push_back(0x80);
}

std::size_t bytes_without_filler(ByteView data, bool hevc) {
  std::size_t filler = 0;
  for (ByteView nal : split_annexb(data)) {
    const unsigned type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    // With its start code (four bytes before the NAL unit, as this system writes them).
    if (type == (hevc ? 38u : 12u)) filler += nal.size() + 4;
  }
  return data.size() - std::min(filler, data.size());
}

}  // namespace tavo::remote::frame_ws

// The standard-input MCP bridge's line reader over any bytes, fed in pieces split at every
// point, each line judged, and the id of a refused line read from any start and end.
// Checks: nothing crashes; the lines (and the ends kept of lines cut off) do not depend on
// how the stream was split; no line keeps more than the bound plus one byte, and only a
// line that was cut off is at that size or keeps an end; an id read is a string, a number
// or null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/bridge_lines.hpp"

using namespace tavo::app::mcp;

namespace {

std::string lines_text(std::string_view input, std::size_t split) {
  BridgeLineSplitter splitter;
  std::vector<BridgeLine> lines;
  splitter.feed(input.substr(0, split), lines);
  splitter.feed(input.substr(split), lines);
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  std::string out;
  for (const auto& line : lines) {
    if (line.text.size() > kMaxBridgeLineBytes + 1 || (line.cut_off && line.text.size() != kMaxBridgeLineBytes + 1) ||
        line.tail.size() > kBridgeLineTailBytes || (!line.cut_off && !line.tail.empty())) {
      std::abort();
    }
    out += line.cut_off ? "C" : "L";
    out += std::to_string(line.text.size()) + ":" + line.text + "|" + line.tail;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = lines_text(input, size);
  const std::size_t step = size <= 2048 ? 1 : size / 257 + 1;
  for (std::size_t split = 0; split < size; split += step) {
    if (lines_text(input, split) != whole) std::abort();
  }
  for (std::size_t cut = 0; cut <= size; cut += step) {
    const auto id = read_line_id(input.substr(0, cut), input.substr(cut));
    if (!id.is_string() && !id.is_number() && !id.is_null()) std::abort();
  }
  BridgeLineSplitter splitter;
  std::vector<BridgeLine> lines;
  splitter.feed(input, lines);
  for (auto& line : lines) {
    const auto judged = judge_bridge_line(std::move(line));
    if (const auto* m = std::get_if<BridgeMessage>(&judged); m && m->text.empty()) std::abort();
  }
  return 0;
}

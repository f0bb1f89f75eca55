#include "core/screen_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "core/chars.hpp"
#include "json/read_record.hpp"

namespace tavo::core {
namespace {

constexpr std::uint32_t kMinSeconds = 1, kMaxSeconds = 180;
constexpr std::uint32_t kMinBitRate = 1'000'000, kMaxBitRate = 50'000'000;
constexpr std::size_t kMaxStemChars = 64;

std::unexpected<TavoError> recording_error(std::string message) {
  return fail(TavoError::with_text(ErrorKind::screen_recording, std::move(message)));
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

/// The shell word of `text`: single-quoted, an inner quote written as '\''.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

CoreResult<RecordingOptions> RecordingOptions::make(std::uint32_t time_limit_secs) {
  RecordingOptions o;
  o.time_limit_secs = time_limit_secs;
  TRY_VOID(o.validate());
  return o;
}

CoreResult<RecordingOptions> RecordingOptions::with_bit_rate(std::uint32_t rate) const {
  RecordingOptions o = *this;
  o.bit_rate = rate;
  TRY_VOID(o.validate());
  return o;
}

CoreResult<RecordingOptions> RecordingOptions::with_size(std::uint32_t width, std::uint32_t height) const {
  RecordingOptions o = *this;
  o.size = {width, height};
  TRY_VOID(o.validate());
  return o;
}

CoreResult<void> RecordingOptions::validate() const {
  if (time_limit_secs < kMinSeconds || time_limit_secs > kMaxSeconds) {
    return recording_error(fmt::format("recording length must be within {}..={} seconds, got {}", kMinSeconds,
                                       kMaxSeconds, time_limit_secs));
  }
  if (bit_rate < kMinBitRate || bit_rate > kMaxBitRate) {
    return recording_error(
        fmt::format("bit rate must be within {}..={} bit/s, got {}", kMinBitRate, kMaxBitRate, bit_rate));
  }
  if (size && (size->first == 0 || size->second == 0)) return recording_error("recording frame size must be non-zero");
  return {};
}

CoreResult<std::string> sanitize_stem(std::string_view stem) {
  const std::string_view trimmed = trim_white_space(stem);
  if (trimmed.empty()) return recording_error("recording name must not be empty");
  std::string mapped;
  for_each_char(trimmed, [&](const Char& c) {
    const bool kept = c.bytes.size() == 1 && (is_ascii_alnum(c.bytes[0]) || c.bytes[0] == '-' || c.bytes[0] == '_' ||
                                              c.bytes[0] == '.');
    mapped.push_back(kept ? c.bytes[0] : '_');
  });
  const std::string_view result = trim_chars(trim_chars(mapped, '.'), '-');
  if (std::none_of(result.begin(), result.end(), is_ascii_alnum)) {
    return recording_error(fmt::format("recording name {} contains no usable characters", json::quoted_debug(stem)));
  }
  if (result.size() > kMaxStemChars) {
    return recording_error(fmt::format("recording name must be at most {} characters, got {}", kMaxStemChars,
                                       result.size()));
  }
  return std::string(result);
}

CoreResult<RecordingPlan> RecordingPlan::for_stem(const RecordingOptions& options, std::string_view stem) {
  TRY_VOID(options.validate());
  TRY(const std::string clean, sanitize_stem(stem));
  RecordingPlan plan;
  plan.file_name = clean + ".mp4";
  plan.remote_path = std::string(kRecordingDir) + "/" + plan.file_name;
  return plan;
}

CoreResult<std::string> RecordingPlan::shell_command(const RecordingOptions& options) const {
  TRY_VOID(options.validate());
  std::string line = fmt::format("screenrecord --time-limit {} --bit-rate {}", options.time_limit_secs, options.bit_rate);
  if (options.size) line += fmt::format(" --size {}x{}", options.size->first, options.size->second);
  line += " " + single_quoted(remote_path);
  return line;
}

bool is_playable_mp4(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return false;
  constexpr std::string_view kMoov = "moov";
  return std::search(bytes.begin(), bytes.end(), kMoov.begin(), kMoov.end(), [](std::uint8_t b, char c) {
           return b == static_cast<std::uint8_t>(c);
         }) != bytes.end();
}

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::RecordingOptions)
TAVO_DEFINE_RECORD_READER(core::RecordingPlan)
TAVO_DEFINE_RECORD_READER(core::RecordingArtifact)

}  // namespace tavo::json

#pragma once
// Plans for recording an Android instance's screen: the device path of the recording and
// the "screenrecord" command line that makes it, and the check that a downloaded file is
// a playable MP4. Nothing here runs a process or touches a device.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "json/fields.hpp"

namespace tavo::core {

inline constexpr std::string_view kRecordingDir = "/sdcard/Movies/TaVoVM";

struct RecordingOptions {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // none: the tool's own size
  std::uint32_t time_limit_secs = 0;                              // 1..=180
  std::uint32_t bit_rate = 8'000'000;                             // 1,000,000..=50,000,000 bit/s

  /// No size, the given limit, 8 Mbit/s; validated.
  static CoreResult<RecordingOptions> make(std::uint32_t time_limit_secs);
  CoreResult<RecordingOptions> with_bit_rate(std::uint32_t bit_rate) const;
  CoreResult<RecordingOptions> with_size(std::uint32_t width, std::uint32_t height) const;
  /// The limit, then the bit rate, then a zero side, as ScreenRecording errors.
  CoreResult<void> validate() const;
  friend bool operator==(const RecordingOptions&, const RecordingOptions&) = default;
};

struct RecordingPlan {
  std::string remote_path;  // kRecordingDir + "/" + file_name
  std::string file_name;    // the sanitised stem + ".mp4"

  static CoreResult<RecordingPlan> for_stem(const RecordingOptions& options, std::string_view stem);
  /// "screenrecord --time-limit T --bit-rate B [--size WxH] '<remote_path>'": a single
  /// shell line whose path is single-quoted.
  CoreResult<std::string> shell_command(const RecordingOptions& options) const;
  friend bool operator==(const RecordingPlan&, const RecordingPlan&) = default;
};

/// A finished recording as fetched from the device.
struct RecordingArtifact {
  std::string remote_path;
  std::optional<std::string> local_path;
  std::uint64_t size_bytes = 0;
  bool playable = false;
  friend bool operator==(const RecordingArtifact&, const RecordingArtifact&) = default;
};

/// Trimmed; every character but an ASCII letter, digit, '-', '_' or '.' becomes one '_';
/// dots then dashes trimmed from both ends; it must keep a letter or digit and at most 64
/// characters. The result holds only [A-Za-z0-9._-], so it is safe inside a shell word.
CoreResult<std::string> sanitize_stem(std::string_view stem);

/// At least 16 bytes, "ftyp" at offset 4 and "moov" anywhere.
bool is_playable_mp4(std::span<const std::uint8_t> bytes);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::RecordingOptions> = FieldTable{
    optional("size", &core::RecordingOptions::size).written_as_null_when_absent(),
    required("time_limit_secs", &core::RecordingOptions::time_limit_secs),
    defaulted("bit_rate", &core::RecordingOptions::bit_rate, 8'000'000u),
};
template <>
inline constexpr std::string_view record_name<core::RecordingOptions> = "RecordingOptions";
TAVO_DECLARE_RECORD_READER(core::RecordingOptions);

template <>
inline constexpr auto record_fields<core::RecordingPlan> = FieldTable{
    required("remote_path", &core::RecordingPlan::remote_path),
    required("file_name", &core::RecordingPlan::file_name),
};
template <>
inline constexpr std::string_view record_name<core::RecordingPlan> = "RecordingPlan";
TAVO_DECLARE_RECORD_READER(core::RecordingPlan);

template <>
inline constexpr auto record_fields<core::RecordingArtifact> = FieldTable{
    required("remote_path", &core::RecordingArtifact::remote_path),
    optional("local_path", &core::RecordingArtifact::local_path).written_as_null_when_absent(),
    defaulted("size_bytes", &core::RecordingArtifact::size_bytes),
    defaulted("playable", &core::RecordingArtifact::playable),
};
template <>
inline constexpr std::string_view record_name<core::RecordingArtifact> = "RecordingArtifact";
TAVO_DECLARE_RECORD_READER(core::RecordingArtifact);

}  // namespace tavo::json

#pragma once
// Closed enumerations of the remote protocol vocabulary. Each travels as a JSON string;
// the first name listed for a value is the one written, later names are accepted when
// read. Readers list accepted names in value order, and within one value alphabetically.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "proto/json/fields.hpp"
#include "proto/json/read_error.hpp"

namespace tavo::proto::records {

/// What kind of machine a remote target or mesh node is.
enum class RemoteNodeKind : std::uint8_t {
  TavoVmInstance,
  AndroidDevice,
  WindowsDesktop,
  MacOsDesktop,
  LinuxDesktop,
  LinuxServer,
  HarmonyOsMobile,
  HarmonyOsDesktop,
};

/// The video quality a controller asks a host to stream at.
enum class StreamQualityPreset : std::uint8_t {
  Auto,
  Original,
  Ultra,
  Balanced,
  Smooth,
  Low,
  UltraLow,
};

/// Which build of the Android application a mesh device runs.
enum class AndroidApkFlavor : std::uint8_t {
  Controller,
  Agent,
  Full,
};

/// The codec of one video frame; numbered from 1 in the binary packets.
enum class VideoFrameCodec : std::uint8_t {
  RawRgba = 1,
  ZlibRgba = 2,
  H264AnnexB = 3,
  HevcAnnexB = 4,
  Png = 5,
  ZlibRgb565 = 6,
  ZlibRgb565Delta = 7,
};

}  // namespace tavo::proto::records

namespace tavo::proto::json {

template <>
inline constexpr auto enum_names<records::RemoteNodeKind> = std::array{
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::TavoVmInstance, "tavo_vm_instance"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::AndroidDevice, "android_device"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::WindowsDesktop, "windows_desktop"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::MacOsDesktop, "mac_os_desktop"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::LinuxDesktop, "linux_desktop"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::LinuxServer, "linux_server"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::HarmonyOsMobile, "harmony_os_mobile"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::HarmonyOsDesktop,
                                      "harmony_os_desktop"},
};

template <>
inline constexpr auto enum_debug_names<records::RemoteNodeKind> = std::array{
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::TavoVmInstance, "TavoVmInstance"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::AndroidDevice, "AndroidDevice"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::WindowsDesktop, "WindowsDesktop"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::MacOsDesktop, "MacOsDesktop"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::LinuxDesktop, "LinuxDesktop"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::LinuxServer, "LinuxServer"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::HarmonyOsMobile, "HarmonyOsMobile"},
    EnumName<records::RemoteNodeKind>{records::RemoteNodeKind::HarmonyOsDesktop,
                                      "HarmonyOsDesktop"},
};

// The written name comes first; the accepted aliases follow it.
template <>
inline constexpr auto enum_names<records::StreamQualityPreset> = std::array{
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Auto, "auto"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "original"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "lossless"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "native"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "ultra"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "p2k"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "p4k"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Balanced, "balanced"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Balanced, "p1080"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Smooth, "smooth"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Smooth, "p720"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Low, "low"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::UltraLow, "ultra_low"},
};

// Read errors list the accepted names in this order (the written name of each member
// stays its first entry in enum_names).
template <>
inline constexpr auto enum_read_names<records::StreamQualityPreset> = std::array{
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Auto, "auto"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "lossless"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "native"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "original"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "p2k"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "p4k"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "ultra"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Balanced, "balanced"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Balanced, "p1080"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Smooth, "p720"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Smooth, "smooth"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Low, "low"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::UltraLow, "ultra_low"},
};

template <>
inline constexpr auto enum_debug_names<records::StreamQualityPreset> = std::array{
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Auto, "Auto"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Original, "Original"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Ultra, "Ultra"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Balanced, "Balanced"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Smooth, "Smooth"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::Low, "Low"},
    EnumName<records::StreamQualityPreset>{records::StreamQualityPreset::UltraLow, "UltraLow"},
};

template <>
inline constexpr auto enum_names<records::AndroidApkFlavor> = std::array{
    EnumName<records::AndroidApkFlavor>{records::AndroidApkFlavor::Controller, "controller"},
    EnumName<records::AndroidApkFlavor>{records::AndroidApkFlavor::Agent, "agent"},
    EnumName<records::AndroidApkFlavor>{records::AndroidApkFlavor::Full, "full"},
};

template <>
inline constexpr auto enum_debug_names<records::AndroidApkFlavor> = std::array{
    EnumName<records::AndroidApkFlavor>{records::AndroidApkFlavor::Controller, "Controller"},
    EnumName<records::AndroidApkFlavor>{records::AndroidApkFlavor::Agent, "Agent"},
    EnumName<records::AndroidApkFlavor>{records::AndroidApkFlavor::Full, "Full"},
};

// Written and printed under the same CamelCase names.
template <>
inline constexpr auto enum_names<records::VideoFrameCodec> = std::array{
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::RawRgba, "RawRgba"},
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::ZlibRgba, "ZlibRgba"},
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::H264AnnexB, "H264AnnexB"},
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::HevcAnnexB, "HevcAnnexB"},
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::Png, "Png"},
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::ZlibRgb565, "ZlibRgb565"},
    EnumName<records::VideoFrameCodec>{records::VideoFrameCodec::ZlibRgb565Delta,
                                       "ZlibRgb565Delta"},
};

template <>
inline constexpr std::string_view record_name<records::RemoteNodeKind> = "RemoteNodeKind";
template <>
inline constexpr std::string_view record_name<records::StreamQualityPreset> = "StreamQualityPreset";
template <>
inline constexpr std::string_view record_name<records::AndroidApkFlavor> = "AndroidApkFlavor";
template <>
inline constexpr std::string_view record_name<records::VideoFrameCodec> = "VideoFrameCodec";

namespace detail {
// The distinct members of E in the order of its name table (aliases follow their member).
template <NamedEnum E>
constexpr auto distinct_members() {
  std::array<E, enum_names<E>.size()> out{};
  std::size_t n = 0;
  for (const auto& entry : enum_names<E>) {
    bool seen = false;
    for (std::size_t j = 0; j < n; ++j) seen = seen || out[j] == entry.value;
    if (!seen) out[n++] = entry.value;
  }
  return std::pair{out, n};
}
}  // namespace detail

/// The member at position `index` (declaration order, from 0), for a variant identifier
/// given as a number; any other number fails with "invalid value: integer `9`, expected
/// variant index 0 <= i < 8".
template <NamedEnum E>
Result<E> enum_from_index(std::uint64_t index) {
  constexpr auto members = detail::distinct_members<E>();
  if (index < members.second) return members.first[index];
  return fail(invalid_value(Unexpected::of_u64(index),
                            "variant index 0 <= i < " + std::to_string(members.second)));
}

}  // namespace tavo::proto::json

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
#include "json/fields.hpp"
#include "json/read_error.hpp"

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

namespace tavo::json {

template <>
inline constexpr auto enum_names<proto::records::RemoteNodeKind> = std::array{
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::TavoVmInstance, "tavo_vm_instance"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::AndroidDevice, "android_device"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::WindowsDesktop, "windows_desktop"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::MacOsDesktop, "mac_os_desktop"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::LinuxDesktop, "linux_desktop"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::LinuxServer, "linux_server"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::HarmonyOsMobile, "harmony_os_mobile"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::HarmonyOsDesktop,
                                      "harmony_os_desktop"},
};

template <>
inline constexpr auto enum_debug_names<proto::records::RemoteNodeKind> = std::array{
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::TavoVmInstance, "TavoVmInstance"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::AndroidDevice, "AndroidDevice"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::WindowsDesktop, "WindowsDesktop"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::MacOsDesktop, "MacOsDesktop"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::LinuxDesktop, "LinuxDesktop"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::LinuxServer, "LinuxServer"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::HarmonyOsMobile, "HarmonyOsMobile"},
    EnumName<proto::records::RemoteNodeKind>{proto::records::RemoteNodeKind::HarmonyOsDesktop,
                                      "HarmonyOsDesktop"},
};

// The written name comes first; the accepted aliases follow it.
template <>
inline constexpr auto enum_names<proto::records::StreamQualityPreset> = std::array{
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Auto, "auto"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "original"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "lossless"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "native"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "ultra"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "p2k"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "p4k"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Balanced, "balanced"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Balanced, "p1080"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Smooth, "smooth"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Smooth, "p720"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Low, "low"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::UltraLow, "ultra_low"},
};

// Read errors list the accepted names in this order (the written name of each member
// stays its first entry in enum_names).
template <>
inline constexpr auto enum_read_names<proto::records::StreamQualityPreset> = std::array{
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Auto, "auto"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "lossless"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "native"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "original"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "p2k"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "p4k"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "ultra"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Balanced, "balanced"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Balanced, "p1080"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Smooth, "p720"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Smooth, "smooth"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Low, "low"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::UltraLow, "ultra_low"},
};

template <>
inline constexpr auto enum_debug_names<proto::records::StreamQualityPreset> = std::array{
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Auto, "Auto"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Original, "Original"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Ultra, "Ultra"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Balanced, "Balanced"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Smooth, "Smooth"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::Low, "Low"},
    EnumName<proto::records::StreamQualityPreset>{proto::records::StreamQualityPreset::UltraLow, "UltraLow"},
};

template <>
inline constexpr auto enum_names<proto::records::AndroidApkFlavor> = std::array{
    EnumName<proto::records::AndroidApkFlavor>{proto::records::AndroidApkFlavor::Controller, "controller"},
    EnumName<proto::records::AndroidApkFlavor>{proto::records::AndroidApkFlavor::Agent, "agent"},
    EnumName<proto::records::AndroidApkFlavor>{proto::records::AndroidApkFlavor::Full, "full"},
};

template <>
inline constexpr auto enum_debug_names<proto::records::AndroidApkFlavor> = std::array{
    EnumName<proto::records::AndroidApkFlavor>{proto::records::AndroidApkFlavor::Controller, "Controller"},
    EnumName<proto::records::AndroidApkFlavor>{proto::records::AndroidApkFlavor::Agent, "Agent"},
    EnumName<proto::records::AndroidApkFlavor>{proto::records::AndroidApkFlavor::Full, "Full"},
};

// Written and printed under the same CamelCase names.
template <>
inline constexpr auto enum_names<proto::records::VideoFrameCodec> = std::array{
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::RawRgba, "RawRgba"},
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::ZlibRgba, "ZlibRgba"},
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::H264AnnexB, "H264AnnexB"},
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::HevcAnnexB, "HevcAnnexB"},
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::Png, "Png"},
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::ZlibRgb565, "ZlibRgb565"},
    EnumName<proto::records::VideoFrameCodec>{proto::records::VideoFrameCodec::ZlibRgb565Delta,
                                       "ZlibRgb565Delta"},
};

template <>
inline constexpr std::string_view record_name<proto::records::RemoteNodeKind> = "RemoteNodeKind";
template <>
inline constexpr std::string_view record_name<proto::records::StreamQualityPreset> = "StreamQualityPreset";
template <>
inline constexpr std::string_view record_name<proto::records::AndroidApkFlavor> = "AndroidApkFlavor";
template <>
inline constexpr std::string_view record_name<proto::records::VideoFrameCodec> = "VideoFrameCodec";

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

}  // namespace tavo::json

#pragma once
// Package inspection: what an Android package (a single APK or a split bundle, ".apks")
// is, read from the file itself before it is installed anywhere. Nothing is executed or
// written; every read from the archive is capped. Blocking: callers run it on the
// blocking-task pool. No state is kept between calls, so any number may run at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/bytes.hpp"
#include "apk/error.hpp"
#include "apk/zip.hpp"

namespace tavo::apk {

struct InspectedPackage {
  std::string file_name;
  std::string sha256;  // of the whole file (a bundle's own bytes), lower-case hex
  std::uint64_t size_bytes = 0;
  std::string package_name;
  std::string app_label;  // never empty
  std::map<std::string, std::string> localized_labels;
  std::string version_name;
  std::uint32_t version_code = 1;
  std::optional<std::uint32_t> min_sdk_version;
  std::optional<std::uint32_t> target_sdk_version;
  std::vector<std::string> native_abis;  // ascending by bytes, without repeats
  bool arm64_compatible = true;
  bool is_game = false;
  std::string recommended_orientation;  // "landscape" or "portrait"
  std::vector<std::string> permissions;
  std::optional<std::vector<std::uint8_t>> icon_bytes;
  std::optional<std::string> icon_mime;  // present exactly when icon_bytes is
  std::uint64_t split_count = 1;
  bool is_split_bundle = false;
  bool declares_accessibility_service = false;
  bool declares_media_projection_service = false;

  friend bool operator==(const InspectedPackage&, const InspectedPackage&) = default;
};

// Caps on what one inspection reads from an archive (uncompressed bytes).
inline constexpr std::uint64_t kManifestCap = 64ull << 20;
inline constexpr std::uint64_t kResourceTableCap = 64ull << 20;
inline constexpr std::uint64_t kBaseSplitCap = 128ull << 20;
inline constexpr std::uint64_t kOtherSplitCap = 96ull << 20;

/// Inspects the package file at `path`: the digest of the whole file first (kind Io when
/// it cannot be opened), then the archive, both read through one read-only mapping.
ApkResult<InspectedPackage> inspect_package_file(const std::filesystem::path& path);

/// The same for a package held in memory; `file_name` names it (and gives the label of
/// a package that has none).
ApkResult<InspectedPackage> inspect_package_bytes(ByteView bytes, std::string_view file_name);

/// Decides between a single APK (an entry "AndroidManifest.xml") and a bundle, and
/// inspects it.
ApkResult<InspectedPackage> inspect_zip_source(const ZipIndex& archive, std::string_view file_name,
                                               std::uint64_t size_bytes, std::string sha256);

/// The single-APK steps over an archive: manifest, resources, label, ABIs, game rules,
/// orientation and icon.
ApkResult<InspectedPackage> inspect_single_apk_zip(const ZipIndex& archive,
                                                   std::string_view file_name,
                                                   std::uint64_t size_bytes, std::string sha256);

/// The stem of `file_name` (last component, last extension removed) when it is valid
/// UTF-8 and not blank; `fallback` otherwise. The stem is returned untrimmed.
std::string fallback_stem_label(std::string_view file_name, std::string_view fallback);

/// The package id of our own store-controller app.
inline constexpr std::string_view kStoreControllerPackageId = "com.tavovm.remote.store";

/// Checks a package against the store policy for the store-controller app: its id, no
/// accessibility or media-projection service, none of the sensitive permissions. The
/// first violation is the error (kind ComplianceViolation).
ApkResult<void> verify_store_controller_compliance(
    const InspectedPackage& package, std::string_view expected_id = kStoreControllerPackageId);

}  // namespace tavo::apk

#include "apk/inspect.hpp"

#include <algorithm>
#include <set>

#include "apk/arsc.hpp"
#include "apk/axml.hpp"
#include "apk/icon.hpp"
#include "apk/mapped_file.hpp"
#include "apk/package_rules.hpp"
#include "apk/sha256.hpp"
#include "base/utf8.hpp"

namespace tavo::apk {
namespace {

constexpr std::string_view kManifestEntry = "AndroidManifest.xml";
constexpr std::string_view kResourceTableEntry = "resources.arsc";
constexpr std::string_view kDefaultFileName = "package.apk";

// The last component of a path as text ("." components and trailing slashes do not
// count); nothing for a root, an empty path or "..".
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string orientation_for(std::optional<std::uint32_t> v, bool is_game) {
  if (v) {
    switch (*v) {
      case 1: case 7: case 9: case 12: return "portrait";
      case 0: case 6: case 8: case 11: return "landscape";
      default: break;
    }
  }
  return is_game ? "landscape" : "portrait";
}

bool arm64_compatible(const std::vector<std::string>& abis) {
  return abis.empty() || std::ranges::find(abis, "arm64-v8a") != abis.end();
}

std::string label_for(const ParsedManifest& m, const ArscIndex& resources,
                      std::string_view file_name, const std::string& package_name,
                      std::map<std::string, std::string>& localized) {
  auto fallback = [&] { return fallback_stem_label(file_name, package_name); };
  if (!m.label) return fallback();
  const AttrVal& label = *m.label;
  switch (label.kind) {
    case AttrVal::Kind::Ref: {
      localized = resources.resolve_localized_labels(label.num);
      for (const std::optional<std::string_view> pref :
           {std::optional<std::string_view>("zh"), std::optional<std::string_view>("en"),
            std::optional<std::string_view>()}) {
        if (auto text = resources.resolve_string(label.num, pref)) return std::move(*text);
      }
      return fallback();
    }
    case AttrVal::Kind::Str: return is_blank(label.str) ? fallback() : label.str;
    case AttrVal::Kind::Int:
    case AttrVal::Kind::Bool: return fallback();
  }
  return fallback();
}

std::string version_name_for(const ParsedManifest& m, const ArscIndex& resources) {
  if (m.version_name) {
    const AttrVal& v = *m.version_name;
    if (v.kind == AttrVal::Kind::Str && !v.str.empty()) return v.str;
    if (v.kind == AttrVal::Kind::Ref) {
      if (auto text = resources.resolve_string(v.num, std::nullopt)) return std::move(*text);
    }
  }
  return "1.0";
}

std::optional<IconImage> find_icon(const ZipIndex& archive, const ArscIndex& resources,
                                   const ParsedManifest& m) {
  for (const auto* attr : {&m.icon, &m.round_icon}) {
    if (!*attr) continue;
    if (auto image = resolve_icon_attr_in_zip(archive, resources, **attr)) return image;
  }
  return fallback_icon_scan(archive);
}

struct SplitCandidate {
  std::size_t index;
  std::string_view name;
  int rank;
  std::string file_lower;
};

std::vector<SplitCandidate> split_candidates(const ZipIndex& archive) {
  std::vector<SplitCandidate> out;
  const auto& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].name;
    if (name.size() >= 8 && name.starts_with("__MACOSX")) continue;
    const std::string lower = ascii_lower(name);
    if (lower.size() < 4 || !lower.ends_with(".apk")) continue;
    const std::size_t slash = lower.rfind('/');
    std::string file = slash == std::string::npos ? lower : lower.substr(slash + 1);
    const int rank = (file == "base.apk" || file == "base-master.apk") ? 0
                     : file.starts_with("base")                       ? 1
                                                                      : 2;
    out.push_back({i, name, rank, std::move(file)});
  }
  std::ranges::stable_sort(out, [](const SplitCandidate& a, const SplitCandidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.file_lower < b.file_lower;
  });
  return out;
}

// The ABI a split's name stands for, even when the split itself cannot be read.
std::optional<std::string_view> abi_from_split_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("arm64_v8a") || has("arm64-v8a")) return "arm64-v8a";
  if (has("armeabi_v7a") || has("armeabi-v7a")) return "armeabi-v7a";
  if (has("x86_64")) return "x86_64";
  return std::nullopt;
}

ApkResult<InspectedPackage> inspect_bundle(const ZipIndex& outer, std::string_view file_name,
                                           std::uint64_t size_bytes, std::string sha256) {
  const std::vector<SplitCandidate> splits = split_candidates(outer);
  if (splits.empty()) {
    return apk_fail(ApkInspectError::missing_entry("AndroidManifest.xml (or inner .apk splits)"));
  }
  // The base stays in memory until the inspection ends; other splits one at a time.
  auto base_bytes = outer.read_by_index_capped(splits.front().index, kBaseSplitCap);
  if (!base_bytes) return std::unexpected(std::move(base_bytes.error()));
  auto base = ZipSliceIndex::parse(base_bytes->bytes());
  if (!base) return std::unexpected(std::move(base.error()));
  auto pkg = inspect_single_apk_zip(*base, file_name, size_bytes, std::move(sha256));
  if (!pkg) return pkg;

  pkg->is_split_bundle = true;
  pkg->split_count = splits.size();
  std::set<std::string> abis(pkg->native_abis.begin(), pkg->native_abis.end());
  for (std::size_t i = 1; i < splits.size(); ++i) {
    if (const auto abi = abi_from_split_name(splits[i].name)) abis.emplace(*abi);
    const auto split_bytes = outer.read_by_index_capped(splits[i].index, kOtherSplitCap);
    if (!split_bytes) continue;
    const auto split = ZipSliceIndex::parse(split_bytes->bytes());
    if (!split) continue;
    AbiScan scan = scan_zip_abis_and_game_libs(split->entries());
    abis.merge(scan.abis);
    if (scan.has_game_engine && !pkg->is_game) {
      pkg->is_game = true;
      pkg->recommended_orientation = "landscape";
    }
  }
  pkg->native_abis.assign(abis.begin(), abis.end());
  pkg->arm64_compatible = arm64_compatible(pkg->native_abis);
  return pkg;
}

// The digest of a whole mapped file, a window at a time; each window leaves the process
// once hashed, so a large package is never resident at once.
std::string digest_of_mapping(const MappedFile& file) {
  constexpr std::size_t kWindow = 4 << 20;
  const ByteView bytes = file.bytes();
  Sha256 h;
  for (std::size_t at = 0; at < bytes.size(); at += kWindow) {
    const std::size_t n = std::min(kWindow, bytes.size() - at);
    h.update(bytes.subspan(at, n));
    file.release(at, n);
  }
  return h.finalize_hex();
}

std::string file_name_of(const std::filesystem::path& path) {
  const auto last = last_component(path.native());
  return last ? to_utf8_lossy(*last) : std::string(kDefaultFileName);
}

}  // namespace

std::string fallback_stem_label(std::string_view file_name, std::string_view fallback) {
  const auto last = last_component(file_name);
  if (!last) return std::string(fallback);
  const std::string_view stem = file_stem(*last);
  if (!is_valid_utf8(stem) || is_blank(stem)) return std::string(fallback);
  return std::string(stem);
}

ApkResult<InspectedPackage> inspect_single_apk_zip(const ZipIndex& archive,
                                                   std::string_view file_name,
                                                   std::uint64_t size_bytes, std::string sha256) {
  const auto manifest_bytes = archive.read_entry_capped(kManifestEntry, kManifestCap);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = parse_android_manifest(manifest_bytes->bytes());
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  ParsedManifest& m = *manifest;

  // A missing or damaged table only means that every lookup in it finds nothing.
  const auto table_bytes = archive.read_entry_capped(kResourceTableEntry, kResourceTableCap);
  ArscIndex resources;
  if (table_bytes) {
    if (auto parsed = ArscIndex::parse(table_bytes->bytes())) resources = std::move(*parsed);
  }

  if (!m.package || m.package->empty()) {
    return apk_fail(ApkInspectError::invalid_manifest("manifest missing package name"));
  }

  InspectedPackage pkg;
  pkg.file_name = std::string(file_name);
  pkg.sha256 = std::move(sha256);
  pkg.size_bytes = size_bytes;
  pkg.package_name = *m.package;
  pkg.version_name = version_name_for(m, resources);
  pkg.app_label = label_for(m, resources, file_name, pkg.package_name, pkg.localized_labels);

  const AbiScan scan = scan_zip_abis_and_game_libs(archive.entries());
  pkg.native_abis.assign(scan.abis.begin(), scan.abis.end());
  pkg.arm64_compatible = arm64_compatible(pkg.native_abis);

  pkg.is_game = m.is_game || scan.has_game_engine || is_known_game_package(pkg.package_name);
  pkg.recommended_orientation = orientation_for(m.launcher_screen_orientation, pkg.is_game);

  if (auto icon = find_icon(archive, resources, m)) {
    pkg.icon_bytes = std::move(icon->bytes);
    pkg.icon_mime = std::move(icon->mime);
  }

  pkg.version_code = m.version_code.value_or(1);
  pkg.min_sdk_version = m.min_sdk_version;
  pkg.target_sdk_version = m.target_sdk_version;
  pkg.permissions = std::move(m.permissions);
  pkg.declares_accessibility_service = m.declares_accessibility_service;
  pkg.declares_media_projection_service = m.declares_media_projection_service;
  return pkg;
}

ApkResult<InspectedPackage> inspect_zip_source(const ZipIndex& archive, std::string_view file_name,
                                               std::uint64_t size_bytes, std::string sha256) {
  if (archive.contains(kManifestEntry)) {
    return inspect_single_apk_zip(archive, file_name, size_bytes, std::move(sha256));
  }
  return inspect_bundle(archive, file_name, size_bytes, std::move(sha256));
}

ApkResult<InspectedPackage> inspect_package_file(const std::filesystem::path& path) {
  // One mapping serves the digest and the archive, so both see the same bytes and the
  // digest copies nothing.
  auto file = MappedFile::open(path);
  if (!file) return apk_fail(ApkInspectError::io(file.error()));
  std::string digest = digest_of_mapping(*file);
  const std::string file_name = file_name_of(path);
  auto archive = ZipFileIndex::from_mapping(std::move(*file), path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  return inspect_zip_source(*archive, file_name, archive->file_len(), std::move(digest));
}

ApkResult<InspectedPackage> inspect_package_bytes(ByteView bytes, std::string_view file_name) {
  std::string digest = sha256_hex(bytes);
  auto archive = ZipSliceIndex::parse(bytes);
  if (!archive) return std::unexpected(std::move(archive.error()));
  return inspect_zip_source(*archive, file_name, bytes.size(), std::move(digest));
}

ApkResult<void> verify_store_controller_compliance(const InspectedPackage& package,
                                                   std::string_view expected_id) {
  auto violation = [](std::string m) {
    return apk_fail(ApkInspectError::compliance_violation(std::move(m)));
  };
  if (package.package_name != expected_id) {
    return violation("expected store controller package '" + std::string(expected_id) +
                     "', got '" + package.package_name + "'");
  }
  if (package.declares_accessibility_service)
    return violation("store controller flavor must not declare an AccessibilityService");
  if (package.declares_media_projection_service)
    return violation("store controller flavor must not declare a mediaProjection foreground service");
  constexpr std::string_view kForbidden[] = {
      "android.permission.QUERY_ALL_PACKAGES",
      "android.permission.SYSTEM_ALERT_WINDOW",
      "android.permission.REQUEST_INSTALL_PACKAGES",
      "android.permission.BIND_ACCESSIBILITY_SERVICE",
      "android.permission.FOREGROUND_SERVICE_MEDIA_PROJECTION",
      "android.permission.FOREGROUND_SERVICE_CONNECTED_DEVICE",
      "android.permission.REQUEST_IGNORE_BATTERY_OPTIMIZATIONS",
  };
  for (const std::string& p : package.permissions) {
    if (std::ranges::find(kForbidden, p) != std::end(kForbidden)) {
      return violation("forbidden sensitive permission '" + p + "' present in store controller APK");
    }
  }
  return {};
}

}  // namespace tavo::apk

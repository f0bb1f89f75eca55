#include "core/vm_config.hpp"

#include <fmt/format.h>

#include <array>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "json/internally_tagged.hpp"

namespace tavo::core {
namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::uint8_t kMinCores = 4, kMaxCores = 8;
constexpr std::uint32_t kMinMemoryMb = 2048, kMaxMemoryMb = 8192;
constexpr std::uint32_t kMinRefreshHz = 1, kMaxRefreshHz = 144;
constexpr std::uint32_t kMinRootApi = 29;
constexpr std::uint16_t kMinStablePort = 5554, kMaxStablePort = 5682;

bool has_unsafe_path_characters(std::string_view s) {
  if (s.starts_with('.') || s.find("..") != std::string_view::npos) return true;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::unexpected<TavoError> invalid(std::string message) { return fail(TavoError::invalid_config(std::move(message))); }
std::unexpected<TavoError> root_incompatible(std::string message) {
  return fail(TavoError::with_text(ErrorKind::root_compatibility, std::move(message)));
}

}  // namespace

VmId VmId::generate() { return VmId{uuid_hyphenated(random_uuid_v4())}; }

CoreResult<void> validate_safe_identifier(std::string_view value, std::string_view label) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty() || trimmed.size() > kMaxIdentifierBytes) {
    return invalid(fmt::format("{} must be 1..={} characters", label, kMaxIdentifierBytes));
  }
  if (has_unsafe_path_characters(trimmed)) {
    return invalid(fmt::format("{} contains unsafe path characters: {}", label, json::quoted_debug(trimmed)));
  }
  return {};
}

CoreResult<void> VmConfig::validate() const {
  TRY_VOID(validate_safe_identifier(id.text, "vm_id"));
  if (trim_white_space(name).empty()) return invalid("VM name must not be empty");
  if (cores < kMinCores || cores > kMaxCores) {
    return invalid(fmt::format("cores must be between {} and {}, got {}", kMinCores, kMaxCores, cores));
  }
  if (memory_mb < kMinMemoryMb || memory_mb > kMaxMemoryMb) {
    return invalid(fmt::format("memory_mb must be between {} and {}, got {}", kMinMemoryMb, kMaxMemoryMb, memory_mb));
  }
  if (resolution.first == 0 || resolution.second == 0) {
    return invalid(fmt::format("resolution dimensions must be non-zero, got ({}, {})", resolution.first,
                               resolution.second));
  }
  if (refresh_rate < kMinRefreshHz || refresh_rate > kMaxRefreshHz) {
    return invalid(fmt::format("refresh_rate must be between {} and {} Hz, got {}", kMinRefreshHz, kMaxRefreshHz,
                               refresh_rate));
  }
  const bool play_root = image.strategy == ImageSelection::Strategy::play_root;
  if (image.android_api < kMinRootApi && (root_enabled || play_root)) {
    return root_incompatible(fmt::format(
        "Android API {} is not supported by rootAVD ramdisk patching (minimum supported is API {})",
        image.android_api, kMinRootApi));
  }
  if (stable_serial && (*stable_serial < kMinStablePort || *stable_serial > kMaxStablePort || *stable_serial % 2 != 0)) {
    return invalid(fmt::format("stable_serial must be an even console port in {}..={}, got {}", kMinStablePort,
                               kMaxStablePort, *stable_serial));
  }
  if (play_root && !root_enabled && root_mode == RootMode::adbd_root) {
    return root_incompatible("PlayRoot images require root_enabled=true when root_mode is adbd_root");
  }
  return {};
}

VmConfig VmConfigPatch::apply_to(const VmConfig& config) const {
  VmConfig out = config;
  if (name) out.name = *name;
  if (cores) out.cores = *cores;
  if (memory_mb) out.memory_mb = *memory_mb;
  if (resolution) out.resolution = *resolution;
  if (refresh_rate) out.refresh_rate = *refresh_rate;
  if (root_enabled) out.root_enabled = *root_enabled;
  if (clear_stable_serial) {
    out.stable_serial.reset();
  } else if (stable_serial) {
    out.stable_serial = *stable_serial != 0 ? stable_serial : std::nullopt;
  }
  if (window_mode) out.window_mode = *window_mode;
  if (push_dex_readonly) out.push_dex_readonly = *push_dex_readonly;
  if (root_mode) out.root_mode = *root_mode;
  return out;
}

bool VmConfigPatch::is_empty() const { return *this == VmConfigPatch{}; }

std::string VmStatus::text() const {
  switch (kind) {
    case Kind::stopped: return "stopped";
    case Kind::starting: return "starting";
    case Kind::running: return "running";
    case Kind::stopping: return "stopping";
    case Kind::failed: return "failed (" + message + ")";
  }
  return {};
}

VmSummary VmSummary::from_config_and_status(const VmConfig& config, VmStatus status, bool primary) {
  VmSummary s;
  s.id = config.id;
  s.name = config.name;
  s.status = std::move(status);
  s.image = config.image;
  s.resolution = config.resolution;
  s.stable_serial = config.stable_serial;
  s.memory_mb = config.memory_mb;
  s.refresh_rate = config.refresh_rate;
  s.root_enabled = config.root_enabled;
  s.primary = primary;
  s.push_dex_readonly = config.push_dex_readonly;
  s.window_mode = config.window_mode;
  s.root_mode = config.root_mode;
  s.cores = config.cores;
  return s;
}

std::string to_pretty_json(const VmConfig& config) { return json::write_record_text_indented(config); }

}  // namespace tavo::core

namespace tavo::json {
namespace {

// The image's one field, read as each variant's record.
struct ApiLevel {
  std::uint32_t android_api = 0;
};

// The failed status's one field.
struct FailedStatus {
  std::string message;
};

}  // namespace

template <>
inline constexpr auto record_fields<ApiLevel> = FieldTable{required("android_api", &ApiLevel::android_api)};
template <>
inline constexpr auto record_fields<FailedStatus> = FieldTable{required("message", &FailedStatus::message)};

namespace {

using Strategy = core::ImageSelection::Strategy;
constexpr std::array<std::string_view, 2> kStrategies = {"pure_aosp", "play_root"};
constexpr std::array<std::string_view, 2> kStrategyVariants = {"ImageSelection::PureAosp", "ImageSelection::PlayRoot"};
constexpr InternallyTagged kImageFamily{"strategy", "internally tagged enum ImageSelection", kStrategies};

using StatusKind = core::VmStatus::Kind;
constexpr std::array<std::string_view, 5> kStatusNames = {"stopped", "starting", "running", "stopping", "failed"};
constexpr std::size_t kFailed = 4;
constexpr RecordStyle kFailedStyle{"struct variant ", "VmStatus::Failed", true};

}  // namespace

bool Reader<core::VmId, void>::text(TextCursor& cur, core::VmId& out) { return Reader<std::string>::text(cur, out.text); }

bool Reader<core::VmId, void>::tree(ValueRef v, core::VmId& out, std::string& error) {
  return Reader<std::string>::tree(v, out.text, error);
}

bool Reader<core::ImageSelection, void>::text(TextCursor& cur, core::ImageSelection& out) {
  return read_tagged_text(cur, kImageFamily, out);
}

bool Reader<core::ImageSelection, void>::tree(ValueRef v, core::ImageSelection& out, std::string& error) {
  std::size_t index = 0;
  if (!find_internal_tag(v, kImageFamily, index, error)) return false;
  ApiLevel api;
  if (!read_tagged_variant(v, api, RecordStyle{"struct variant ", kStrategyVariants[index], true}, error)) return false;
  out = {static_cast<Strategy>(index), api.android_api};
  return true;
}

void ValueWriter<core::ImageSelection>::text(std::string& out, const core::ImageSelection& image) {
  const std::size_t start = out.size();
  write_record_text(out, ApiLevel{image.android_api});
  insert_tag_text(out, start, kImageFamily.tag_key, kStrategies[static_cast<std::size_t>(image.strategy)]);
}

boost::json::value ValueWriter<core::ImageSelection>::tree(const core::ImageSelection& image) {
  boost::json::object o;
  o.emplace("android_api", image.android_api);
  o.emplace("strategy", kStrategies[static_cast<std::size_t>(image.strategy)]);
  return o;
}

// Externally tagged: "running", or {"failed": {"message": "..."}}.
bool Reader<core::VmStatus, void>::text(TextCursor& cur, core::VmStatus& out) {
  return read_via_tree(cur, out);
}

bool Reader<core::VmStatus, void>::tree(ValueRef v, core::VmStatus& out, std::string& error) {
  // A failed status carries its record where a unit variant carries null.
  if (v.kind() == ValueKind::object && v.count() == 1 && v.first().string() == kStatusNames[kFailed]) {
    FailedStatus failed;
    if (!read_record(v.first().next(), failed, kFailedStyle, error)) return false;
    out = core::VmStatus::failed(std::move(failed.message));
    return true;
  }
  std::size_t index = 0;
  if (!read_name(v, kStatusNames, index, error)) return false;
  if (index == kFailed) return detail::fail_tree(error, "invalid type: unit variant, expected struct variant VmStatus::Failed");
  out = core::VmStatus{static_cast<StatusKind>(index), {}};
  return true;
}

void ValueWriter<core::VmStatus>::text(std::string& out, const core::VmStatus& status) {
  const std::string_view name = kStatusNames[static_cast<std::size_t>(status.kind)];
  if (status.kind != StatusKind::failed) {
    append_json_string(out, name);
    return;
  }
  out.append("{\"failed\":");
  write_record_text(out, FailedStatus{status.message});
  out.push_back('}');
}

boost::json::value ValueWriter<core::VmStatus>::tree(const core::VmStatus& status) {
  const std::string_view name = kStatusNames[static_cast<std::size_t>(status.kind)];
  if (status.kind != StatusKind::failed) return boost::json::value(boost::json::string_view(name.data(), name.size()));
  boost::json::object o;
  o.emplace("failed", write_record(FailedStatus{status.message}));
  return o;
}

TAVO_DEFINE_RECORD_READER(core::VmConfig)
TAVO_DEFINE_RECORD_READER(core::VmConfigPatch)
TAVO_DEFINE_RECORD_READER(core::VmSummary)
TAVO_DEFINE_RECORD_READER(core::RuntimePaths)
TAVO_DEFINE_RECORD_READER(core::ProvisionedImage)
TAVO_DEFINE_RECORD_READER(core::ProvisionProgress)

}  // namespace tavo::json

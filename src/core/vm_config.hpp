#pragma once
// The identity, configuration and status of one virtual phone of a desktop workspace: its
// name, cores, memory, screen, refresh rate, system image and the few choices around root
// and its window; the rules by which a configuration is accepted, its partial update, the
// lifecycle status and the one-line summary that the VM manager lists. Plain values with
// their JSON forms (keys in declared order; read in any order, unknown keys skipped, an
// array of the values accepted in place of the object).

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "json/fields.hpp"
#include "json/writer.hpp"

namespace tavo::core {

/// The identity of one VM: a text kept exactly as given (no trimming, no case change);
/// equal when the texts are equal byte for byte, ordered byte-wise. Default-constructed it
/// is empty: `generate()` makes a fresh one.
struct VmId {
  std::string text;

  /// A new random version-4 UUID in its lower-case hyphenated form.
  static VmId generate();
  static VmId from(std::string text) { return VmId{std::move(text)}; }
  operator std::string_view() const { return text; }

  friend bool operator==(const VmId&, const VmId&) = default;
  friend std::strong_ordering operator<=>(const VmId& a, const VmId& b) { return a.text <=> b.text; }
};

/// How the VM's window is shown ("auto", "visible", "hidden").
enum class WindowMode : std::uint8_t { automatic, visible, hidden };
/// How root is granted ("su_only", "adbd_root", "auto").
enum class RootMode : std::uint8_t { su_only, adbd_root, automatic };
/// The graphics back end; it has one value ("kosmic_krisp").
enum class GraphicsMode : std::uint8_t { kosmic_krisp };

/// The system image to boot: a plain AOSP image ("pure_aosp") or a Play image rooted by
/// ramdisk patching ("play_root"), with its Android API level. JSON: {"strategy": ...,
/// "android_api": N}.
struct ImageSelection {
  enum class Strategy : std::uint8_t { pure_aosp, play_root };
  Strategy strategy = Strategy::pure_aosp;
  std::uint32_t android_api = 0;
  friend bool operator==(const ImageSelection&, const ImageSelection&) = default;
};

using Resolution = std::pair<std::uint32_t, std::uint32_t>;  // width, height in pixels

struct VmConfig {
  VmId id;
  std::string name;
  std::uint8_t cores = 4;
  std::uint32_t memory_mb = 2048;
  Resolution resolution{0, 0};
  std::uint32_t refresh_rate = 60;
  ImageSelection image;
  GraphicsMode graphics = GraphicsMode::kosmic_krisp;
  bool root_enabled = false;
  std::optional<std::uint16_t> stable_serial;  // a fixed emulator console port
  WindowMode window_mode = WindowMode::automatic;
  bool push_dex_readonly = true;
  RootMode root_mode = RootMode::su_only;

  /// The first failing rule, in order: the id check, an empty name, cores 4..=8, memory
  /// 2048..=8192 MiB, a zero side, refresh 1..=144 Hz, root on an image of API 28 or lower,
  /// an odd or out-of-range stable port, adbd root on a Play image without root.
  CoreResult<void> validate() const;
  friend bool operator==(const VmConfig&, const VmConfig&) = default;
};

/// Checks an identifier used in a file name: trimmed, 1..=128 bytes, no leading ".", no
/// "..", "/", "\" or control byte. InvalidConfig naming `label` otherwise; the caller's
/// value is not changed.
CoreResult<void> validate_safe_identifier(std::string_view value, std::string_view label);

/// A partial update; a patch cannot change the id, the image or the graphics.
struct VmConfigPatch {
  std::optional<std::string> name;
  std::optional<std::uint8_t> cores;
  std::optional<std::uint32_t> memory_mb;
  std::optional<Resolution> resolution;
  std::optional<std::uint32_t> refresh_rate;
  std::optional<bool> root_enabled;
  std::optional<std::uint16_t> stable_serial;  // 0 clears the port
  bool clear_stable_serial = false;             // clears it whatever stable_serial says
  std::optional<WindowMode> window_mode;
  std::optional<bool> push_dex_readonly;
  std::optional<RootMode> root_mode;

  /// A new configuration; `config` is not changed and the result is not validated.
  VmConfig apply_to(const VmConfig& config) const;
  /// Whether the patch sets nothing at all.
  bool is_empty() const;
  friend bool operator==(const VmConfigPatch&, const VmConfigPatch&) = default;
};

/// The lifecycle status: "stopped", "starting", "running", "stopping", "failed (message)".
/// JSON: the word, or {"failed": {"message": ...}}.
struct VmStatus {
  enum class Kind : std::uint8_t { stopped, starting, running, stopping, failed };
  Kind kind = Kind::stopped;
  std::string message;  // for failed

  static VmStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }
  bool is(Kind k) const { return kind == k; }
  /// Starting, Running or Stopping: a VM in the middle of its life.
  bool is_busy() const { return kind == Kind::starting || kind == Kind::running || kind == Kind::stopping; }
  std::string text() const;
  friend bool operator==(const VmStatus&, const VmStatus&) = default;
};

/// What the VM manager lists for one VM.
struct VmSummary {
  std::optional<std::uint64_t> started_at_ms;
  VmId id;
  std::string name;
  VmStatus status;
  ImageSelection image;
  std::optional<std::uint32_t> frame_cap;
  Resolution resolution{0, 0};
  std::optional<std::uint16_t> stable_serial;
  std::uint32_t memory_mb = 0;
  std::uint32_t refresh_rate = 0;
  bool root_enabled = false;
  bool primary = false;
  bool push_dex_readonly = true;
  bool adopted = false;
  WindowMode window_mode = WindowMode::automatic;
  RootMode root_mode = RootMode::su_only;
  std::uint8_t cores = 0;

  /// Copies of the configuration's values, `primary` as given, no start time, no frame
  /// cap, not adopted.
  static VmSummary from_config_and_status(const VmConfig& config, VmStatus status, bool primary);
  friend bool operator==(const VmSummary&, const VmSummary&) = default;
};

// Records of provisioning that the desktop builds exchange; nothing here builds them.

/// Where a VM's files lie at run time.
struct RuntimePaths {
  std::string vm_dir;
  std::string disk_image;
  std::string qmp_socket;
  std::optional<std::string> iosurface_socket;
  std::optional<std::string> console_log;
  friend bool operator==(const RuntimePaths&, const RuntimePaths&) = default;
};

/// A system image ready to boot.
struct ProvisionedImage {
  ImageSelection image;
  std::string system_image;
  std::optional<std::string> ramdisk;
  std::optional<std::string> sha256_hex;
  std::uint64_t bytes = 0;
  friend bool operator==(const ProvisionedImage&, const ProvisionedImage&) = default;
};

/// How far the provisioning of an image has come.
struct ProvisionProgress {
  std::string stage;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> message;
  friend bool operator==(const ProvisionProgress&, const ProvisionProgress&) = default;
};

/// The pretty JSON text of a configuration (two-space indentation, no final line break).
std::string to_pretty_json(const VmConfig& config);

}  // namespace tavo::core

template <>
struct std::hash<tavo::core::VmId> {
  std::size_t operator()(const tavo::core::VmId& id) const noexcept { return std::hash<std::string>{}(id.text); }
};

namespace tavo::json {

template <>
struct Reader<core::VmId, void> {
  static bool text(TextCursor& cur, core::VmId& out);
  static bool tree(ValueRef v, core::VmId& out, std::string& error);
};

template <>
inline constexpr std::array<EnumName<core::WindowMode>, 3> enum_names<core::WindowMode> = {{
    {core::WindowMode::automatic, "auto"},
    {core::WindowMode::visible, "visible"},
    {core::WindowMode::hidden, "hidden"},
}};
template <>
inline constexpr std::array<EnumName<core::RootMode>, 3> enum_names<core::RootMode> = {{
    {core::RootMode::su_only, "su_only"},
    {core::RootMode::adbd_root, "adbd_root"},
    {core::RootMode::automatic, "auto"},
}};
template <>
inline constexpr std::array<EnumName<core::GraphicsMode>, 1> enum_names<core::GraphicsMode> = {{
    {core::GraphicsMode::kosmic_krisp, "kosmic_krisp"},
}};

/// Internally tagged by "strategy"; failures name "internally tagged enum ImageSelection"
/// or "struct variant ImageSelection::PlayRoot".
template <>
struct Reader<core::ImageSelection, void> {
  static bool text(TextCursor& cur, core::ImageSelection& out);
  static bool tree(ValueRef v, core::ImageSelection& out, std::string& error);
};
template <>
struct ValueWriter<core::ImageSelection> {
  static void text(std::string& out, const core::ImageSelection& image);
  static boost::json::value tree(const core::ImageSelection& image);
};

template <>
struct Reader<core::VmStatus, void> {
  static bool text(TextCursor& cur, core::VmStatus& out);
  static bool tree(ValueRef v, core::VmStatus& out, std::string& error);
};
template <>
struct ValueWriter<core::VmStatus> {
  static void text(std::string& out, const core::VmStatus& status);
  static boost::json::value tree(const core::VmStatus& status);
};

template <>
inline constexpr auto record_fields<core::VmConfig> = FieldTable{
    required("id", &core::VmConfig::id),
    required("name", &core::VmConfig::name),
    required("cores", &core::VmConfig::cores),
    required("memory_mb", &core::VmConfig::memory_mb),
    required("resolution", &core::VmConfig::resolution),
    required("refresh_rate", &core::VmConfig::refresh_rate),
    required("image", &core::VmConfig::image),
    required("graphics", &core::VmConfig::graphics),
    required("root_enabled", &core::VmConfig::root_enabled),
    defaulted("stable_serial", &core::VmConfig::stable_serial).written_as_null_when_absent(),
    defaulted("window_mode", &core::VmConfig::window_mode, core::WindowMode::automatic),
    defaulted("push_dex_readonly", &core::VmConfig::push_dex_readonly, true),
    defaulted("root_mode", &core::VmConfig::root_mode, core::RootMode::su_only),
};
template <>
inline constexpr std::string_view record_name<core::VmConfig> = "VmConfig";
TAVO_DECLARE_RECORD_READER(core::VmConfig);

template <>
inline constexpr auto record_fields<core::VmConfigPatch> = FieldTable{
    optional("name", &core::VmConfigPatch::name),
    optional("cores", &core::VmConfigPatch::cores),
    optional("memory_mb", &core::VmConfigPatch::memory_mb),
    optional("resolution", &core::VmConfigPatch::resolution),
    optional("refresh_rate", &core::VmConfigPatch::refresh_rate),
    optional("root_enabled", &core::VmConfigPatch::root_enabled),
    optional("stable_serial", &core::VmConfigPatch::stable_serial),
    defaulted("clear_stable_serial", &core::VmConfigPatch::clear_stable_serial, false),
    optional("window_mode", &core::VmConfigPatch::window_mode),
    optional("push_dex_readonly", &core::VmConfigPatch::push_dex_readonly),
    optional("root_mode", &core::VmConfigPatch::root_mode),
};
template <>
inline constexpr std::string_view record_name<core::VmConfigPatch> = "VmConfigPatch";
TAVO_DECLARE_RECORD_READER(core::VmConfigPatch);

template <>
inline constexpr auto record_fields<core::VmSummary> = FieldTable{
    optional("started_at_ms", &core::VmSummary::started_at_ms).written_as_null_when_absent(),
    required("id", &core::VmSummary::id),
    required("name", &core::VmSummary::name),
    required("status", &core::VmSummary::status),
    required("image", &core::VmSummary::image),
    optional("frame_cap", &core::VmSummary::frame_cap).written_as_null_when_absent(),
    required("resolution", &core::VmSummary::resolution),
    optional("stable_serial", &core::VmSummary::stable_serial).written_as_null_when_absent(),
    required("memory_mb", &core::VmSummary::memory_mb),
    required("refresh_rate", &core::VmSummary::refresh_rate),
    required("root_enabled", &core::VmSummary::root_enabled),
    required("primary", &core::VmSummary::primary),
    required("push_dex_readonly", &core::VmSummary::push_dex_readonly),
    required("adopted", &core::VmSummary::adopted),
    required("window_mode", &core::VmSummary::window_mode),
    required("root_mode", &core::VmSummary::root_mode),
    required("cores", &core::VmSummary::cores),
};
template <>
inline constexpr std::string_view record_name<core::VmSummary> = "VmSummary";
TAVO_DECLARE_RECORD_READER(core::VmSummary);

template <>
inline constexpr auto record_fields<core::RuntimePaths> = FieldTable{
    required("vm_dir", &core::RuntimePaths::vm_dir),
    required("disk_image", &core::RuntimePaths::disk_image),
    required("qmp_socket", &core::RuntimePaths::qmp_socket),
    optional("iosurface_socket", &core::RuntimePaths::iosurface_socket).written_as_null_when_absent(),
    optional("console_log", &core::RuntimePaths::console_log).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::RuntimePaths> = "RuntimePaths";
TAVO_DECLARE_RECORD_READER(core::RuntimePaths);

template <>
inline constexpr auto record_fields<core::ProvisionedImage> = FieldTable{
    required("image", &core::ProvisionedImage::image),
    required("system_image", &core::ProvisionedImage::system_image),
    optional("ramdisk", &core::ProvisionedImage::ramdisk).written_as_null_when_absent(),
    optional("sha256_hex", &core::ProvisionedImage::sha256_hex).written_as_null_when_absent(),
    defaulted("bytes", &core::ProvisionedImage::bytes),
};
template <>
inline constexpr std::string_view record_name<core::ProvisionedImage> = "ProvisionedImage";
TAVO_DECLARE_RECORD_READER(core::ProvisionedImage);

template <>
inline constexpr auto record_fields<core::ProvisionProgress> = FieldTable{
    required("stage", &core::ProvisionProgress::stage),
    defaulted("bytes_done", &core::ProvisionProgress::bytes_done),
    optional("bytes_total", &core::ProvisionProgress::bytes_total).written_as_null_when_absent(),
    optional("message", &core::ProvisionProgress::message).written_as_null_when_absent(),
};
template <>
inline constexpr std::string_view record_name<core::ProvisionProgress> = "ProvisionProgress";
TAVO_DECLARE_RECORD_READER(core::ProvisionProgress);

}  // namespace tavo::json

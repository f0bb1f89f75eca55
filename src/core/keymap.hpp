#pragma once
// Key maps: for one Android app, an ordered list of bindings from a host-side trigger (a
// key, keys joined with "/", a mouse gesture) to a normalised touch gesture, kept as one
// pretty JSON file per package in the "profiles" folder of a directory the caller names.
//
// Profile files are named only from the sanitised package name: a name that differs from
// its sanitised form ("a/../../x", " com.x ") is refused on save and load (and so on
// import), so no name reaches outside the profiles folder. Files are replaced atomically;
// a file that cannot be read or parsed gives an error and is left as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/input.hpp"
#include "core/input_json.hpp"

namespace tavo::core {

struct KeyBindingEntry {
  std::string trigger;  // opaque here: "KeyW/KeyA/KeyS/KeyD", "MouseMove", "Space", ...
  InputDomainEvent action;
  friend bool operator==(const KeyBindingEntry&, const KeyBindingEntry&) = default;
};

struct KeymapProfile {
  static constexpr std::uint32_t kSchemaVersion = 1;
  std::uint32_t schema_version = kSchemaVersion;
  std::string package_name;
  std::string display_name;
  std::vector<KeyBindingEntry> bindings;
  friend bool operator==(const KeymapProfile&, const KeymapProfile&) = default;
};

/// A profile saved into the store, and where.
struct AppliedProfile {
  KeymapProfile profile;
  std::string path;  // display form
  friend bool operator==(const AppliedProfile&, const AppliedProfile&) = default;
};

/// The outcome of one file of a folder import.
struct ProfileImportOutcome {
  std::string source;  // display form of the source file's path
  std::optional<std::string> package_name;  // on success
  std::optional<std::string> error;         // the failure's full text
  bool ok = false;
  friend bool operator==(const ProfileImportOutcome&, const ProfileImportOutcome&) = default;
};

/// The package of a package or activity name: trimmed, cut at the first "/"
/// (com.x/.Main gives com.x), then only ASCII letters, digits, '.', '_' and '-', neither
/// starting nor ending with '.'. Failures are InvalidConfig errors that quote the argument.
CoreResult<std::string> sanitize_package_name(std::string_view name);

/// Schema version 1, a package name that sanitises, at least one binding, and each
/// binding with a trigger that is not blank and a valid gesture ("binding #1: ...").
CoreResult<void> validate(const KeymapProfile& profile);

/// dir/"profiles"/"{package_name}.json", the name taken as it is.
std::filesystem::path profile_path(const std::filesystem::path& dir, std::string_view package_name);

/// Writes the profile's file (parent folders created, the old file replaced atomically);
/// returns its path. The profile is not validated, but its package name must be its own
/// sanitised form.
CoreResult<std::filesystem::path> save_to_dir(const KeymapProfile& profile,
                                              const std::filesystem::path& dir);

/// Reads the profile of `package_name` (which must be its own sanitised form); not
/// validated. A missing or unreadable file is an Io error; a damaged one an InvalidConfig
/// error naming it.
CoreResult<KeymapProfile> load_from_dir(const std::filesystem::path& dir, std::string_view package_name);

/// Every profile of dir/"profiles" that reads ("*.json"), by package name (byte order,
/// stable); files that fail are skipped. Never fails.
std::vector<KeymapProfile> list_in_dir(const std::filesystem::path& dir);

/// Removes the profile file of the sanitised package name; false when there was none.
CoreResult<bool> delete_from_dir(const std::filesystem::path& dir, std::string_view package_name);

/// Validates the profile, then writes it to `target` (parent folders created, replaced atomically).
CoreResult<void> export_to_file(const KeymapProfile& profile, const std::filesystem::path& target);

/// Reads, parses and validates a profile file; writes nothing.
CoreResult<KeymapProfile> import_from_file(const std::filesystem::path& source);

/// import_from_file, then save_to_dir into the store.
CoreResult<AppliedProfile> import_profile_file(const std::filesystem::path& store,
                                               const std::filesystem::path& source);

/// Imports every regular "*.json" file of `folder` (symbolic links followed) in path
/// order; one outcome per file, a failing file never stops the others.
CoreResult<std::vector<ProfileImportOutcome>> import_profiles_from_dir(const std::filesystem::path& store,
                                                                       const std::filesystem::path& folder);

/// The profile as its file holds it: pretty JSON, two-space indentation, no final newline.
std::string to_pretty_json(const KeymapProfile& profile);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::KeyBindingEntry> = FieldTable{
    required("trigger", &core::KeyBindingEntry::trigger),
    required("action", &core::KeyBindingEntry::action),
};
template <>
inline constexpr std::string_view record_name<core::KeyBindingEntry> = "KeyBindingEntry";
TAVO_DECLARE_RECORD_READER(core::KeyBindingEntry);

template <>
inline constexpr auto record_fields<core::KeymapProfile> = FieldTable{
    required("schema_version", &core::KeymapProfile::schema_version),
    required("package_name", &core::KeymapProfile::package_name),
    required("display_name", &core::KeymapProfile::display_name),
    required("bindings", &core::KeymapProfile::bindings),
};
template <>
inline constexpr std::string_view record_name<core::KeymapProfile> = "KeymapProfile";
TAVO_DECLARE_RECORD_READER(core::KeymapProfile);

template <>
inline constexpr auto record_fields<core::AppliedProfile> = FieldTable{
    required("profile", &core::AppliedProfile::profile),
    required("path", &core::AppliedProfile::path),
};
template <>
inline constexpr std::string_view record_name<core::AppliedProfile> = "AppliedProfile";
TAVO_DECLARE_RECORD_READER(core::AppliedProfile);

template <>
inline constexpr auto record_fields<core::ProfileImportOutcome> = FieldTable{
    required("source", &core::ProfileImportOutcome::source),
    optional("package_name", &core::ProfileImportOutcome::package_name),
    optional("error", &core::ProfileImportOutcome::error),
    required("ok", &core::ProfileImportOutcome::ok),
};
template <>
inline constexpr std::string_view record_name<core::ProfileImportOutcome> = "ProfileImportOutcome";
TAVO_DECLARE_RECORD_READER(core::ProfileImportOutcome);

}  // namespace tavo::json

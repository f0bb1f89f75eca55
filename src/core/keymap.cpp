/*
 * Moves key map profiles between memory, a store folder and loose files, as JSON. Saving and
 * loading share one path: the package name is checked, profile_path builds the file name, and the
 * text is written or parsed. Imports read and validate a file before saving it, so a rejected file
 * leaves the store untouched. Full validation happens on import and export, whereas plain load and
 * save check just the package name. No state is kept between calls; the folder on disk is the
 * store.
 */
#include "core/keymap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/utf8.hpp"
#include "core/files.hpp"
#include "json/read_error.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(core::KeyBindingEntry)
TAVO_DEFINE_RECORD_READER(core::KeymapProfile)
TAVO_DEFINE_RECORD_READER(core::AppliedProfile)
TAVO_DEFINE_RECORD_READER(core::ProfileImportOutcome)
}  // namespace tavo::json

namespace tavo::core {
namespace {

namespace fs = std::filesystem;

// A profile is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxProfileBytes = 1 << 20;

// Explicit ASCII ranges keep the answer independent of the locale. Since '/' and '\' are not
// accepted, a name that passes stays a single path component.
bool is_package_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

/// `name` must be its own sanitised form to name a file: anything else ("a/../../x",
/// surrounding spaces) would name another file than the profile it claims, or one
/// outside the profiles folder.
CoreResult<void> require_sanitized(std::string_view name) {
  TRY(const std::string sanitized, sanitize_package_name(name));
  // "com.x/.Main" sanitises to "com.x", so it is refused here although sanitize_package_name
  // accepts it.
  if (sanitized != name) {
    return fail(TavoError::invalid_config(fmt::format(
        "package name {} differs from its sanitized form {}; refusing to use it as a profile file name",
        tavo::json::quoted_debug(name), tavo::json::quoted_debug(sanitized))));
  }
  return {};
}

// `what` opens the error message, so load and import failures read differently. The result is
// parsed but not validated; callers that need the rules checked call validate themselves.
CoreResult<KeymapProfile> parse_profile(std::string_view text, const fs::path& path,
                                        std::string_view what) {
  auto profile = tavo::json::read_json<KeymapProfile>(text);
  if (!profile) {
    return fail(TavoError::invalid_config(fmt::format("{} at {}: {}", what, path.string(), profile.error())));
  }
  return std::move(*profile);
}

}  // namespace

std::string to_pretty_json(const KeymapProfile& profile) {
  return tavo::json::write_record_text_indented(profile);
}

CoreResult<std::string> sanitize_package_name(std::string_view name) {
  // Trimmed again after the cut, because the part before the slash can end in a space: " com.x
  // /.Main" becomes "com.x /.Main", then "com.x ", then "com.x".
  std::string_view s = trim_white_space(name);
  if (const std::size_t slash = s.find('/'); slash != std::string_view::npos) {
    s = trim_white_space(s.substr(0, slash));
  }
  // Also catches input such as "/.Main", where nothing stands before the slash.
  if (s.empty()) return fail(TavoError::invalid_config("package name must not be empty"));
  if (!std::all_of(s.begin(), s.end(), is_package_char)) {
    return fail(TavoError::invalid_config(
        fmt::format("package name {} may only contain ASCII letters, digits, '.', '_' and '-'",
                    tavo::json::quoted_debug(name))));
  }
  // front() and back() need the non-empty check above. This rule also refuses "." and "..".
  if (s.front() == '.' || s.back() == '.') {
    return fail(TavoError::invalid_config(
        fmt::format("package name {} must not start or end with '.'", tavo::json::quoted_debug(name))));
  }
  return std::string(s);
}

CoreResult<void> validate(const KeymapProfile& profile) {
  if (profile.schema_version != KeymapProfile::kSchemaVersion) {
    return fail(TavoError::invalid_config(fmt::format("unsupported keymap schema version {} (expected {})",
                                                      profile.schema_version, KeymapProfile::kSchemaVersion)));
  }
  // Only asks that the name can be sanitised, not that it already is: " com.x " passes here, but
  // save_to_dir refuses it.
  TRY_VOID(sanitize_package_name(profile.package_name));
  if (profile.bindings.empty()) {
    return fail(TavoError::invalid_config("keymap profile must contain at least one binding"));
  }
  // Stops at the first bad binding. The index in the message counts from zero, so "#1" is the
  // second binding.
  for (std::size_t i = 0; i < profile.bindings.size(); ++i) {
    const KeyBindingEntry& binding = profile.bindings[i];
    if (trim_white_space(binding.trigger).empty()) {
      return fail(TavoError::invalid_config(fmt::format("binding #{} has an empty trigger", i)));
    }
    if (auto valid = validate_normalized(binding.action); !valid) {
      return fail(TavoError::invalid_config(fmt::format("binding #{}: {}", i, valid.error().text())));
    }
  }
  return {};
}

// Does no checking, so a caller must pass a name already known to be sanitised; otherwise a name
// with "../" could lead out of the folder.
fs::path profile_path(const fs::path& dir, std::string_view package_name) {
  return dir / "profiles" / fmt::format("{}.json", package_name);
}

CoreResult<fs::path> save_to_dir(const KeymapProfile& profile, const fs::path& dir) {
  // Must come before profile_path, which puts the name into the path unchanged.
  TRY_VOID(require_sanitized(profile.package_name));
  const fs::path path = profile_path(dir, profile.package_name);
  TRY_VOID(write_text_file(path, to_pretty_json(profile)));
  return path;
}

CoreResult<KeymapProfile> load_from_dir(const fs::path& dir, std::string_view package_name) {
  TRY_VOID(require_sanitized(package_name));
  const fs::path path = profile_path(dir, package_name);
  TRY(const std::string text, read_text_file(path, kMaxProfileBytes));
  return parse_profile(text, path, "Invalid KeymapProfile JSON");
}

std::vector<KeymapProfile> list_in_dir(const fs::path& dir) {
  std::vector<KeymapProfile> out;
  std::error_code ec;
  fs::directory_iterator it(dir / "profiles", ec);
  // A profiles folder that does not exist yet gives an empty list.
  if (ec) return out;
  // The error-code form of increment is used because the plain ++ would throw on a failed
  // directory read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = read_text_file(path, kMaxProfileBytes);
    if (!text) continue;
    auto profile = tavo::json::read_json<KeymapProfile>(*text);
    if (profile) out.push_back(std::move(*profile));
  }
  // Sorted by the package name inside each file, not by the file name. Directory order is
  // unspecified, so this is what gives callers a steady order.
  std::stable_sort(out.begin(), out.end(), [](const KeymapProfile& a, const KeymapProfile& b) {
    return a.package_name < b.package_name;
  });
  return out;
}

CoreResult<bool> delete_from_dir(const fs::path& dir, std::string_view package_name) {
  // More lenient than save and load: the name is sanitised rather than compared, so "com.x/.Main"
  // deletes com.x.json.
  TRY(const std::string sanitized, sanitize_package_name(package_name));
  const fs::path path = profile_path(dir, sanitized);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  // fs::remove returns false both on failure and when the file is already gone; the error code
  // tells the two apart.
  if (!fs::remove(path, ec) && ec) return fail(TavoError::io(ec.value()));
  return true;
}

CoreResult<void> export_to_file(const KeymapProfile& profile, const fs::path& target) {
  // Validation comes first, so an invalid profile never replaces an existing target.
  TRY_VOID(validate(profile));
  return write_text_file(target, to_pretty_json(profile));
}

CoreResult<KeymapProfile> import_from_file(const fs::path& source) {
  auto text = read_text_file(source, kMaxProfileBytes);
  if (!text) {
    // A read failure is turned into an InvalidConfig error naming the source, whereas
    // load_from_dir passes the read error on unchanged.
    return fail(TavoError::invalid_config(fmt::format("Cannot read {}: {}", source.string(), text.error().detail())));
  }
  TRY(KeymapProfile profile, parse_profile(*text, source, "Invalid keymap profile JSON"));
  TRY_VOID(validate(profile));
  return profile;
}

CoreResult<AppliedProfile> import_profile_file(const fs::path& store, const fs::path& source) {
  TRY(KeymapProfile profile, import_from_file(source));
  // Saves before the profile is moved into the result. An existing profile of the same package is
  // replaced.
  TRY(const fs::path path, save_to_dir(profile, store));
  return AppliedProfile{std::move(profile), path.string()};
}

// Fails as a whole only when the folder is not a directory or cannot be opened; a file's own
// failure goes into its outcome.
CoreResult<std::vector<ProfileImportOutcome>> import_profiles_from_dir(const fs::path& store,
                                                                       const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return fail(TavoError::invalid_config(
        fmt::format("keymap import directory does not exist: {}", folder.string())));
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(TavoError::io(ec.value()));
  // Paths are gathered before anything is imported, so files written by the imports cannot disturb
  // the listing, even if `folder` is the store's own profiles folder.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->path().extension() == ".json" && fs::is_regular_file(it->path(), type_ec)) {
      files.push_back(it->path());
    }
  }
  // Fixes which file wins for a shared package: if a.json and b.json both hold com.x, b.json is
  // saved last and stays.
  std::sort(files.begin(), files.end());
  std::vector<ProfileImportOutcome> outcomes;
  outcomes.reserve(files.size());
  for (const fs::path& file : files) {
    auto applied = import_profile_file(store, file);
    ProfileImportOutcome outcome{file.string(), std::nullopt, std::nullopt, applied.has_value()};
    if (applied) {
      outcome.package_name = applied->profile.package_name;
    } else {
      outcome.error = applied.error().text();
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace tavo::core

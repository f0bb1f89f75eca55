#include "core/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/chars.hpp"
#include "core/files.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"

namespace tavo::core {

namespace fs = std::filesystem;

namespace {

// Record files are small; a larger one is damaged (or hostile) and is not read whole.
constexpr std::size_t kMaxStoreFileBytes = 4u << 20;

/// The file name of `path` as a name: the last component that is neither "." nor "..",
/// after dropping trailing separators; none for a root or a path ending in "..".
std::optional<std::string> file_name_of(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& piece : path) {
    const std::string s = piece.string();
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::unexpected<TavoError> io_error(int err) { return fail(TavoError::io(err)); }

/// A record's pretty text; writers refuse a record the JSON form cannot hold.
template <class R>
std::string pretty(const R& record) {
  return json::write_record_text_indented(record);
}

/// The reader check of a record type, for moving a damaged file aside.
template <class R>
std::function<Result<void>(std::string_view)> reads_as() {
  return [](std::string_view text) -> Result<void> {
    auto r = json::read_json<R>(text);
    if (!r) return tavo::fail(std::move(r.error()));
    return {};
  };
}

/// The records of every "*.json" file of `dir` that reads, in directory order.
template <class R>
std::vector<R> load_dir(const WorkspaceStore& store, const fs::path& dir, bool skip_dot_files,
                        const std::function<std::optional<R>(std::string_view)>& parse) {
  std::vector<R> out;
  if (!store.require_private(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (path.extension() != ".json" || name == ".json") continue;
    if (skip_dot_files && name.starts_with('.')) continue;
    auto text = read_text_file(path, kMaxStoreFileBytes, /*follow_links=*/false);
    if (!text) continue;
    if (auto record = parse(*text)) out.push_back(std::move(*record));
  }
  return out;
}

template <class R>
std::optional<R> parse_record(std::string_view text) {
  auto r = json::read_json<R>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::uint64_t now_unix_ms() {
  const std::int64_t ms = now_epoch_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CoreResult<void> atomic_write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const auto name = file_name_of(path);
  if (!name || name->empty() || !is_valid_utf8(*name)) {
    return fail(TavoError::invalid_config("atomic_write target has no valid file name: " + path.string()));
  }
  const AtomicWriteSteps steps{.mode = 0600, .naming = TempNaming::pid_uuid, .sync = TempSync::data_best_effort};
  auto written = write_file_atomic_steps(path, bytes, steps);
  if (!written && written.error().step == AtomicWriteStep::create_temp && written.error().errno_value == ENOENT &&
      path.has_parent_path()) {
    // The folder is made only when it is missing: most writes replace a file that is there.
    if (auto made = create_private_directories(path.parent_path()); !made) {
      std::error_code ec;
      const bool is_dir = fs::is_directory(path.parent_path(), ec);
      return is_dir ? io_error(ENOENT) : fail(TavoError::io_text(made.error()));
    }
    written = write_file_atomic_steps(path, bytes, steps);
  }
  if (!written) {
    const int err = written.error().errno_value;
    return fail(err != 0 ? TavoError::io(err) : TavoError::io_text(written.error().error));
  }
  return {};
}

CoreResult<void> atomic_write(const fs::path& path, std::string_view text) {
  return atomic_write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

WorkspaceStore::WorkspaceStore(fs::path root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)), report_(std::make_shared<Report>()) {}

CoreResult<void> WorkspaceStore::require_private(const fs::path& dir) const {
  for (const fs::path& d : {root_, dir}) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // made private when it is made
      return io_error(errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      return fail(TavoError::io_text(fmt::format("workspace folder {} is not private to this user", d.string())));
    }
  }
  return {};
}

CoreResult<std::string> read_store_file(const WorkspaceStore& store, const fs::path& dir, const fs::path& path) {
  TRY_VOID(store.require_private(dir));
  return read_text_file(path, kMaxStoreFileBytes, /*follow_links=*/false);
}

CoreResult<void> WorkspaceStore::replace_file(const fs::path& path, std::string_view text,
                                              const std::function<Result<void>(std::string_view)>& reads) const {
  const fs::path dir = path.parent_path();
  TRY_VOID(require_private(dir));
  // Only a regular file can be damaged; a link in its place is replaced by the rename.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string reason;
    if (auto old = read_text_file(path, kMaxStoreFileBytes, false); !old) {
      reason = old.error().text();
    } else if (auto ok = reads(*old); !ok) {
      reason = ok.error();
    }
    if (!reason.empty()) {
      auto kept = keep_damaged_file_aside(path, static_cast<std::int64_t>(clock_()), reason);
      if (!kept) return fail(TavoError::io_text(kept.error()));
      std::lock_guard lock(report_->mu);
      report_->kept.push_back({path, *kept, std::move(reason)});
    }
  }
  return atomic_write(path, text);
}

std::vector<KeptAsideFile> WorkspaceStore::take_kept_aside() const {
  std::lock_guard lock(report_->mu);
  return std::exchange(report_->kept, {});
}

// ---- VM configurations ------------------------------------------------------------------

CoreResult<void> WorkspaceStore::save_vm_config(const VmConfig& config) const {
  TRY_VOID(validate_safe_identifier(config.id.text, "vm_id"));
  return replace_file(vms_dir() / (config.id.text + ".json"), pretty(config), reads_as<VmConfig>());
}

CoreResult<void> WorkspaceStore::remove_vm_config(const VmId& id) const {
  TRY_VOID(validate_safe_identifier(id.text, "vm_id"));
  TRY_VOID(require_private(vms_dir()));
  const fs::path config = vms_dir() / (id.text + ".json");
  struct stat st {};
  if (::lstat(config.c_str(), &st) == 0 && ::unlink(config.c_str()) != 0) return io_error(errno);
  const fs::path profile = vm_profiles_dir() / (id.text + ".json");
  if (require_private(vm_profiles_dir())) (void)::unlink(profile.c_str());
  return {};
}

std::vector<VmConfig> WorkspaceStore::load_all_vm_configs() const {
  auto out = load_dir<VmConfig>(*this, vms_dir(), false, parse_record<VmConfig>);
  std::stable_sort(out.begin(), out.end(), [](const VmConfig& a, const VmConfig& b) { return a.name < b.name; });
  return out;
}

// ---- Device profiles --------------------------------------------------------------------

VmDeviceProfile WorkspaceStore::load_vm_profile(const VmId& id) const {
  if (!validate_safe_identifier(id.text, "vm_id")) return {};
  auto text = read_store_file(*this, vm_profiles_dir(), vm_profiles_dir() / (id.text + ".json"));
  if (!text) return {};
  return parse_record<VmDeviceProfile>(*text).value_or(VmDeviceProfile{});
}

CoreResult<void> WorkspaceStore::save_vm_profile(const VmId& id, const VmDeviceProfile& profile) const {
  TRY_VOID(validate_safe_identifier(id.text, "vm_id"));
  return replace_file(vm_profiles_dir() / (id.text + ".json"), pretty(profile), reads_as<VmDeviceProfile>());
}

// ---- Runtime records --------------------------------------------------------------------

std::optional<VmRuntime> WorkspaceStore::load_vm_runtime(const VmId& id) const {
  if (!validate_safe_identifier(id.text, "vm_id")) return std::nullopt;
  auto text = read_store_file(*this, runtime_dir(), runtime_manifest_path(id));
  if (!text) return std::nullopt;
  return parse_record<VmRuntime>(*text);
}

CoreResult<void> WorkspaceStore::save_vm_runtime(const VmRuntime& runtime) const {
  TRY_VOID(validate_safe_identifier(runtime.vm_id.text, "vm_id"));
  return replace_file(runtime_manifest_path(runtime.vm_id), pretty(runtime), reads_as<VmRuntime>());
}

CoreResult<void> WorkspaceStore::remove_vm_runtime(const VmId& id) const {
  TRY_VOID(validate_safe_identifier(id.text, "vm_id"));
  TRY_VOID(require_private(runtime_dir()));
  if (::unlink(runtime_manifest_path(id).c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

std::vector<VmRuntime> WorkspaceStore::load_all_vm_runtimes() const {
  auto out = load_dir<VmRuntime>(*this, runtime_dir(), true, parse_record<VmRuntime>);
  std::stable_sort(out.begin(), out.end(), [](const VmRuntime& a, const VmRuntime& b) { return a.vm_id < b.vm_id; });
  return out;
}

// ---- Instance order -----------------------------------------------------------------------

std::vector<VmId> WorkspaceStore::load_instance_order() const {
  auto text = read_store_file(*this, root_, instance_order_path());
  if (!text) return {};
  return parse_record<std::vector<VmId>>(*text).value_or(std::vector<VmId>{});
}

CoreResult<void> WorkspaceStore::save_instance_order(const std::vector<VmId>& ids) const {
  std::string compact;
  json::write_value_text(compact, ids);
  return replace_file(instance_order_path(), json::indent_json_text(compact), reads_as<std::vector<VmId>>());
}

// ---- Scripts --------------------------------------------------------------------------------

std::string WorkspaceStore::sanitize_script_filename(std::string_view name) {
  if (name.empty()) return "unnamed_script";
  std::string out;
  for_each_char(name, [&](const Char& c) {
    const std::uint32_t cp = c.code_point;
    const bool kept = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-';
    out.push_back(kept ? static_cast<char>(cp) : '_');
  });
  return out;
}

CoreResult<fs::path> WorkspaceStore::save_script(const AutomationScript& script) const {
  const fs::path path = scripts_dir() / (sanitize_script_filename(script.name) + ".json");
  TRY_VOID(replace_file(path, script.to_json(), [](std::string_view text) -> Result<void> {
    auto r = AutomationScript::from_json(text);
    if (!r) return tavo::fail(r.error().text());
    return {};
  }));
  return path;
}

CoreResult<AutomationScript> WorkspaceStore::load_script(std::string_view name) const {
  const fs::path path = scripts_dir() / (sanitize_script_filename(name) + ".json");
  auto text = read_store_file(*this, scripts_dir(), path);
  if (!text) {
    return fail(TavoError::automation(
        fmt::format("Script '{}' not found at {}: {}", name, path.string(), text.error().detail())));
  }
  return AutomationScript::from_json(*text);
}

std::vector<AutomationScript> WorkspaceStore::list_scripts() const {
  auto out = load_dir<AutomationScript>(*this, scripts_dir(), false, [](std::string_view text) {
    auto r = AutomationScript::from_json(text);
    return r ? std::optional<AutomationScript>(std::move(*r)) : std::nullopt;
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const AutomationScript& a, const AutomationScript& b) { return a.name < b.name; });
  return out;
}

CoreResult<void> WorkspaceStore::delete_script(std::string_view name) const {
  TRY_VOID(require_private(scripts_dir()));
  const fs::path path = scripts_dir() / (sanitize_script_filename(name) + ".json");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

// ---- Trash ------------------------------------------------------------------------------------

CoreResult<void> WorkspaceStore::save_trashed_vm(const TrashedVmRecord& record) const {
  TRY_VOID(validate_safe_identifier(record.config.id.text, "vm_id"));
  TRY_VOID(require_private(trash_dir()));
  return replace_file(trash_vms_dir() / (record.config.id.text + ".json"), pretty(record),
                      reads_as<TrashedVmRecord>());
}

std::optional<TrashedVmRecord> WorkspaceStore::load_trashed_vm(const VmId& id) const {
  if (!validate_safe_identifier(id.text, "vm_id") || !require_private(trash_dir())) return std::nullopt;
  auto text = read_store_file(*this, trash_vms_dir(), trash_vms_dir() / (id.text + ".json"));
  if (!text) return std::nullopt;
  return parse_record<TrashedVmRecord>(*text);
}

std::vector<TrashedVmRecord> WorkspaceStore::list_trashed_vms() const {
  if (!require_private(trash_dir())) return {};
  auto out = load_dir<TrashedVmRecord>(*this, trash_vms_dir(), false, parse_record<TrashedVmRecord>);
  std::stable_sort(out.begin(), out.end(), [](const TrashedVmRecord& a, const TrashedVmRecord& b) {
    return a.deleted_at_ms > b.deleted_at_ms;
  });
  return out;
}

CoreResult<void> WorkspaceStore::remove_trashed_vm_record(const VmId& id) const {
  TRY_VOID(validate_safe_identifier(id.text, "vm_id"));
  TRY_VOID(require_private(trash_dir()));
  TRY_VOID(require_private(trash_vms_dir()));
  if (::unlink((trash_vms_dir() / (id.text + ".json")).c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

// ---- Groups, sync groups and locations ----------------------------------------------------------

std::vector<VmGroup> WorkspaceStore::load_groups() const {
  auto text = read_store_file(*this, root_, groups_path());
  if (!text) return {};
  return parse_record<std::vector<VmGroup>>(*text).value_or(std::vector<VmGroup>{});
}

CoreResult<void> WorkspaceStore::save_groups(const std::vector<VmGroup>& groups) const {
  std::string compact;
  json::write_value_text(compact, groups);
  return replace_file(groups_path(), json::indent_json_text(compact), reads_as<std::vector<VmGroup>>());
}

std::vector<SyncGroup> WorkspaceStore::load_sync_groups() const {
  auto text = read_store_file(*this, root_, sync_groups_path());
  if (!text) return {};
  return parse_record<std::vector<SyncGroup>>(*text).value_or(std::vector<SyncGroup>{});
}

CoreResult<void> WorkspaceStore::save_sync_groups(const std::vector<SyncGroup>& groups) const {
  std::string compact;
  json::write_value_text(compact, groups);
  return replace_file(sync_groups_path(), json::indent_json_text(compact), reads_as<std::vector<SyncGroup>>());
}

LocationMap WorkspaceStore::load_locations() const {
  auto text = read_store_file(*this, root_, locations_path());
  if (!text) return {};
  auto read = read_locations_json(*text);
  if (!read) return {};
  LocationMap out;
  for (auto& [id, source] : *read) {
    if (source.validate()) out.insert_or_assign(id, source);
  }
  return out;
}

CoreResult<void> WorkspaceStore::save_locations(const LocationMap& map) const {
  return replace_file(locations_path(), locations_to_pretty_json(map), [](std::string_view text) -> Result<void> {
    auto r = read_locations_json(text);
    if (!r) return tavo::fail(std::move(r.error()));
    return {};
  });
}

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::TrashedVmRecord)

}  // namespace tavo::json

#pragma once
// The desktop workspace on disk: one root folder with the settings, one configuration,
// device profile and runtime record per VM, the groups, sync groups and locations, the
// user's order of instances, saved automation scripts and a trash of deleted VMs. The
// store names every file, reads and writes the records as pretty JSON, and keeps nothing
// in memory but the root (and the list of damaged files it set aside).
//
// Every file is replaced through `atomic_write` (0600 files, 0700 folders), so a reader
// sees the old or the new file. A root, or a folder under it, that another user owns or
// that group or others may write is refused: writers fail, loaders read nothing. Record
// files are opened without following symbolic links. A file that no longer reads as its
// record is moved aside ("<name>.damaged-<ms>") before a save replaces it; `take_kept_aside`
// tells the caller which, so that it can report them.
//
// Loaders never fail: a missing folder, a file that does not read, or an id that fails its
// check gives an empty list, nothing, or the default.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/integration_runtime.hpp"
#include "core/location.hpp"
#include "core/recorder.hpp"
#include "core/storage_groups.hpp"
#include "core/storage_profile.hpp"
#include "core/vm_config.hpp"

namespace tavo::core {

/// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t now_unix_ms();

/// Replaces the file at `path` with `bytes`: a temporary file ".<name>.tmp.<pid>.<32 hex>"
/// in the same folder (created 0600, missing folders 0700), its data flushed, renamed over
/// `path`. InvalidConfig "atomic_write target has no valid file name: <path>" when the path
/// names no file; Io with the system's failure otherwise (the temporary file removed).
CoreResult<void> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
CoreResult<void> atomic_write(const std::filesystem::path& path, std::string_view text);

/// A deleted VM kept in the trash.
struct TrashedVmRecord {
  VmConfig config;
  VmDeviceProfile profile;
  std::uint64_t deleted_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t disk_bytes = 0;
  friend bool operator==(const TrashedVmRecord&, const TrashedVmRecord&) = default;
};

/// A damaged file moved out of the way before a save replaced it.
struct KeptAsideFile {
  std::filesystem::path path;
  std::filesystem::path kept_as;
  std::string reason;  // why it did not read
  friend bool operator==(const KeptAsideFile&, const KeptAsideFile&) = default;
};

class WorkspaceStore {
 public:
  using Clock = std::function<std::uint64_t()>;

  /// `clock` gives the milliseconds of backup names (now_unix_ms unless a test drives it).
  explicit WorkspaceStore(std::filesystem::path root, Clock clock = now_unix_ms);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path settings_path() const { return root_ / "settings.json"; }
  std::filesystem::path groups_path() const { return root_ / "groups.json"; }
  std::filesystem::path sync_groups_path() const { return root_ / "sync-groups.json"; }
  std::filesystem::path locations_path() const { return root_ / "locations.json"; }
  std::filesystem::path instance_order_path() const { return root_ / "instance-order.json"; }
  std::filesystem::path vms_dir() const { return root_ / "vms"; }
  std::filesystem::path vm_profiles_dir() const { return root_ / "profiles_vm"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  std::filesystem::path runtime_manifest_path(const VmId& id) const { return runtime_dir() / (id.text + ".json"); }
  std::filesystem::path scripts_dir() const { return root_ / "scripts"; }
  std::filesystem::path trash_dir() const { return root_ / "trash"; }
  std::filesystem::path trash_vms_dir() const { return trash_dir() / "vms"; }

  // VM configurations, one file per id in "vms"; listed sorted by name.
  CoreResult<void> save_vm_config(const VmConfig& config) const;
  /// Removes the configuration and the device profile; success when neither existed.
  CoreResult<void> remove_vm_config(const VmId& id) const;
  std::vector<VmConfig> load_all_vm_configs() const;

  // Device profiles in "profiles_vm"; the default profile when there is none that reads.
  VmDeviceProfile load_vm_profile(const VmId& id) const;
  CoreResult<void> save_vm_profile(const VmId& id, const VmDeviceProfile& profile) const;

  // Runtime records in "runtime"; listed sorted by vm_id.
  std::optional<VmRuntime> load_vm_runtime(const VmId& id) const;
  CoreResult<void> save_vm_runtime(const VmRuntime& runtime) const;
  CoreResult<void> remove_vm_runtime(const VmId& id) const;
  std::vector<VmRuntime> load_all_vm_runtimes() const;

  // The user's order of instances: ids in file order, as stored.
  std::vector<VmId> load_instance_order() const;
  CoreResult<void> save_instance_order(const std::vector<VmId>& ids) const;

  // Automation scripts in "scripts", one file per sanitised name; listed sorted by name.
  /// ASCII letters, digits and '-' kept, every other character one '_'; "unnamed_script"
  /// for an empty name.
  static std::string sanitize_script_filename(std::string_view name);
  CoreResult<std::filesystem::path> save_script(const AutomationScript& script) const;
  /// Automation "Script '<name>' not found at <path>: <error>" when the file does not read.
  CoreResult<AutomationScript> load_script(std::string_view name) const;
  std::vector<AutomationScript> list_scripts() const;
  CoreResult<void> delete_script(std::string_view name) const;

  // The trash, one file per VM id in "trash/vms"; listed most recently deleted first.
  CoreResult<void> save_trashed_vm(const TrashedVmRecord& record) const;
  std::optional<TrashedVmRecord> load_trashed_vm(const VmId& id) const;
  std::vector<TrashedVmRecord> list_trashed_vms() const;
  CoreResult<void> remove_trashed_vm_record(const VmId& id) const;

  // Groups and sync groups, each list whole in one file; a file that does not read whole
  // reads as no groups.
  std::vector<VmGroup> load_groups() const;
  CoreResult<void> save_groups(const std::vector<VmGroup>& groups) const;
  std::vector<SyncGroup> load_sync_groups() const;
  CoreResult<void> save_sync_groups(const std::vector<SyncGroup>& groups) const;

  // Locations: a file that does not read whole reads as none; points out of bounds are
  // dropped one by one.
  LocationMap load_locations() const;
  CoreResult<void> save_locations(const LocationMap& map) const;

  /// The damaged files this store (and its copies) moved aside since the last call.
  std::vector<KeptAsideFile> take_kept_aside() const;

  /// Io "workspace folder <dir> is not private to this user" when `dir` (a missing one is
  /// fine) is another user's or writable by group or others; checks the root first.
  CoreResult<void> require_private(const std::filesystem::path& dir) const;

  /// Writes `text` to `path` through atomic_write, first moving the present file aside when
  /// `reads` (given its text) says it is damaged. For the store's files and settings.
  CoreResult<void> replace_file(const std::filesystem::path& path, std::string_view text,
                                const std::function<Result<void>(std::string_view)>& reads) const;

  std::uint64_t now_ms() const { return clock_(); }

 private:
  struct Report {
    std::mutex mu;
    std::vector<KeptAsideFile> kept;
  };
  std::filesystem::path root_;
  Clock clock_;
  std::shared_ptr<Report> report_;
};

/// A record file's text when `dir` and the root are private and the file is a regular
/// file (not a link) of at most a few MiB; the I/O error otherwise.
CoreResult<std::string> read_store_file(const WorkspaceStore& store, const std::filesystem::path& dir,
                                        const std::filesystem::path& path);

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::TrashedVmRecord> = FieldTable{
    required("config", &core::TrashedVmRecord::config),
    defaulted("profile", &core::TrashedVmRecord::profile),
    required("deleted_at_ms", &core::TrashedVmRecord::deleted_at_ms),
    required("expires_at_ms", &core::TrashedVmRecord::expires_at_ms),
    defaulted("disk_bytes", &core::TrashedVmRecord::disk_bytes),
};
template <>
inline constexpr std::string_view record_name<core::TrashedVmRecord> = "TrashedVmRecord";
TAVO_DECLARE_RECORD_READER(core::TrashedVmRecord);

}  // namespace tavo::json

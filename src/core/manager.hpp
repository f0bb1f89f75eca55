#pragma once
// The in-memory registry of a desktop workspace's virtual phones and the owner of their
// lifecycle: it registers configurations, admits and starts stopped VMs through its
// launcher, stops and removes them, adopts emulators that already run, attaches instances
// running elsewhere (phones reached over a controller session), keeps the primary VM, the
// user's order, the sync groups, each instance's focus and the frame cap stored in its
// handle, and sends input to one instance or broadcasts it to those that mirror a source.
//
// It reads and writes no file: callers keep what must survive through the workspace store.
// Any thread may call it. The registry (configurations, statuses, handles, focus) has one
// reader-writer lock, the primary, the sync groups, the order and the policy one each; an
// operation holds one at a time (listings read the small ones under the registry's), and
// launchers and controls are called with none held. Each live handle has its own mutex,
// so the calls to one instance never overlap while different instances run in parallel.
// Listings follow the order in which VMs were registered where no order is asked for.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/input.hpp"
#include "core/integration_runtime.hpp"
#include "core/ordered_map.hpp"
#include "core/runtime.hpp"
#include "core/storage_groups.hpp"
#include "core/vm_config.hpp"
#include "core/vm_control.hpp"

namespace tavo::core {

struct HostAdmissionPolicy {
  std::uint64_t max_address_spaces = 128;  // VMs active at once
  std::uint32_t memory_budget_mb = 65'536;  // memory of the active VMs together
  friend bool operator==(const HostAdmissionPolicy&, const HostAdmissionPolicy&) = default;
};

struct AdmissionSnapshot {
  std::uint64_t active_count = 0;
  std::uint64_t max_address_spaces = 0;
  std::uint32_t memory_in_use_mb = 0;
  std::uint32_t memory_budget_mb = 0;
  friend bool operator==(const AdmissionSnapshot&, const AdmissionSnapshot&) = default;
};

/// One registered VM.
struct ManagedVm {
  VmConfig config;
  VmStatus status;
  std::optional<std::uint64_t> started_at_ms;  // while running
  bool external = false;  // attached, running elsewhere
  bool adopted = false;   // bound to an emulator that was already running
};

struct InstanceRuntimeState {
  std::optional<std::uint32_t> background_frame_cap_override;
  FocusState focus = FocusState::foreground;
};

/// A live instance's handle behind its own mutex, shared by the registry and every call
/// in flight; the instance's control goes when the last reference does.
class LiveVmHandle {
 public:
  explicit LiveVmHandle(VmHandle handle) : handle_(std::move(handle)) {}
  /// Runs `fn(VmHandle&)` with the handle's mutex held.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(handle_);
  }

 private:
  std::mutex mu_;
  VmHandle handle_;
};
using SharedVmHandle = std::shared_ptr<LiveVmHandle>;

/// An instance that a broadcast reaches, with its configured resolution.
struct BroadcastTarget {
  VmId id;
  Resolution resolution;
  friend bool operator==(const BroadcastTarget&, const BroadcastTarget&) = default;
};

class VmManager {
 public:
  /// The dry-run launcher and the default admission policy.
  VmManager();
  explicit VmManager(std::unique_ptr<VmLauncher> launcher, HostAdmissionPolicy admission = {});
  explicit VmManager(HostAdmissionPolicy admission);
  VmManager(const VmManager&) = delete;
  VmManager& operator=(const VmManager&) = delete;
  ~VmManager();

  // ---- Registry ----
  /// Registers a valid configuration as Stopped; the first VM of an empty registry becomes
  /// primary. AdmissionDenied when its memory exceeds the whole budget; AlreadyExists;
  /// StableConsolePortTaken naming the smallest other id that holds the port.
  CoreResult<VmId> create(const VmConfig& config);
  /// Unregisters a Stopped or Failed VM; clears the primary when it was this one.
  CoreResult<void> remove(const VmId& id);
  CoreResult<VmConfig> get_config(const VmId& id) const;
  std::optional<VmConfig> config(const VmId& id) const;
  std::optional<VmId> primary_id() const;

  // ---- Lifecycle ----
  /// Admits (count and memory of active VMs, attached ones not counted), launches with no
  /// lock held, registers the handle and applies the frame cap. A failed launch leaves the
  /// VM Failed with the launcher's text.
  CoreResult<void> start(const VmId& id);
  /// Shuts the instance down through its handle. Allowed when Running, or in any status
  /// while it has a handle or is adopted. A failed shutdown puts the handle back and leaves
  /// the VM Failed("shutdown failed: ..."), so the stop can be tried again.
  CoreResult<void> stop(const VmId& id);
  /// Binds a registered VM to its running emulator through the launcher.
  CoreResult<void> adopt(const VmRuntime& runtime);
  CoreResult<void> adopt_with_handle(const VmRuntime& runtime, VmHandle handle);
  /// Registers an instance running elsewhere as Running and external (no admission, no port
  /// check, never primary by itself).
  CoreResult<VmId> attach_external_running(const VmConfig& config, VmHandle handle);
  /// Stops (failure ignored) and removes an external instance; InvalidConfig otherwise.
  CoreResult<void> detach_external(const VmId& id);
  /// Forgets every adopted emulator without shutting it down.
  void detach_adopted_without_stopping();
  /// Stops every Starting or Running VM, failures ignored.
  void stop_all();
  std::vector<std::pair<VmId, CoreResult<void>>> batch_start(const std::vector<VmId>& ids);
  std::vector<std::pair<VmId, CoreResult<void>>> batch_stop(const std::vector<VmId>& ids);
  std::vector<std::pair<VmId, CoreResult<void>>> batch_remove(const std::vector<VmId>& ids);

  // ---- Live instance queries ----
  /// InvalidStateTransition "cannot io_dispatch while in stopped state" without a handle.
  CoreResult<SharedVmHandle> get_handle(const VmId& id) const;
  std::optional<std::uint32_t> get_pid(const VmId& id) const;
  std::optional<std::string> get_adb_serial(const VmId& id) const;
  std::optional<AdbEndpoint> adb_endpoint(const VmId& id) const;
  std::optional<bool> root_enabled(const VmId& id) const;
  std::optional<RootStatus> root_status_if_disabled(const VmId& id) const;
  bool is_adopted(const VmId& id) const;
  bool is_external_instance(const VmId& id) const;
  AdmissionSnapshot admission_snapshot() const;

  // ---- Frame caps ----
  /// The sync switch is on and it is the primary, or an enabled sync group names it primary.
  bool is_sync_primary(const VmId& id) const;
  /// None for a primary or foreground instance; else its override (clamped) or the policy's cap.
  std::optional<std::uint32_t> frame_cap(const VmId& id) const;
  /// Stores frame_cap(id) in the instance's handle (nothing without a handle).
  CoreResult<void> apply_frame_cap(const VmId& id);

  // ---- Configuration, clones, order and listing ----
  /// A running VM accepts only changes that need no restart (port, window, dex flag, root
  /// mode); a starting or stopping one none.
  CoreResult<void> update_config(const VmConfig& config);
  /// An empty patch succeeds without looking the VM up.
  std::vector<std::pair<VmId, CoreResult<void>>> batch_update_config(
      const std::vector<std::pair<VmId, VmConfigPatch>>& patches);
  /// The clone's configuration (not registered): new id, no stable port, the requested name
  /// or "<name> <suffix>" made unique with " 2", " 3", ...; suffix "副本".
  CoreResult<VmConfig> prepare_clone_config(const VmId& source_id, const VmId& new_id,
                                            std::optional<std::string_view> requested_name) const;
  /// The same with `suffix` (trimmed; "Copy" when blank).
  CoreResult<VmConfig> prepare_clone_config_with_suffix(const VmId& source_id, const VmId& new_id,
                                                        std::optional<std::string_view> requested_name,
                                                        std::string_view suffix) const;
  /// Every VM, sorted by name byte-wise, with its frame cap.
  std::vector<VmSummary> list() const;
  /// list() in the order of ordered_ids().
  std::vector<VmSummary> list_ordered() const;
  /// The stored order's registered ids (each once), then the others sorted byte-wise.
  std::vector<VmId> ordered_ids() const;
  /// Stores `ids`, then stores and returns ordered_ids().
  std::vector<VmId> reorder_instances(const std::vector<VmId>& ids);
  /// NotFound for an unregistered id; none clears the primary.
  CoreResult<void> set_primary(const std::optional<VmId>& id);

  // ---- Input, frames and focus ----
  CoreResult<void> send_touch(const VmId& id, std::uint32_t x, std::uint32_t y, std::uint16_t pressure);
  CoreResult<void> send_multitouch_batch(const VmId& id, const std::vector<TouchSlotCommand>& commands);
  CoreResult<void> send_key(const VmId& id, std::string_view key, bool pressed);
  CoreResult<void> screendump(const VmId& id, std::string_view path);
  CoreResult<void> set_rotation(const VmId& id, double rotation);
  CoreResult<void> set_network_link(const VmId& id, bool up);
  /// Asks for `mb` MiB (mb x 1,048,576 bytes).
  CoreResult<void> set_balloon_mb(const VmId& id, std::uint32_t mb);
  std::optional<VmFrame> latest_frame(const VmId& id) const;
  std::optional<std::uint64_t> latest_frame_seq(const VmId& id) const;
  std::optional<VmFrameMeta> latest_frame_meta(const VmId& id) const;
  std::optional<std::vector<std::uint8_t>> latest_frame_packet(const VmId& id) const;
  std::optional<VmSharedFrame> latest_frame_shared(const VmId& id) const;
  std::optional<VmSurfaceFrame> latest_iosurface_frame(const VmId& id) const;
  /// Projects the event onto the VM's configured resolution and sends it as a batch of one.
  CoreResult<void> send_domain_event(const VmId& id, const InputDomainEvent& event);

  /// The source's resolution and the running instances that mirror it: the members of the
  /// enabled sync groups holding it (group order, primary first, each once, the source
  /// too), or every running instance when none holds it.
  CoreResult<std::pair<Resolution, std::vector<BroadcastTarget>>> collect_broadcast_targets(const VmId& source) const;
  /// Best effort: the count of instances that took it, scaled from the source's resolution
  /// to each target's; the first error only when none took it.
  CoreResult<std::size_t> broadcast_touch(const VmId& source, std::uint32_t x, std::uint32_t y,
                                          std::uint16_t pressure);
  CoreResult<std::size_t> broadcast_multitouch_batch(const VmId& source, const std::vector<TouchSlotCommand>& commands);
  CoreResult<std::size_t> broadcast_key_from(const VmId& source, std::string_view key, bool pressed);
  /// Every running instance; stops at the first failure and returns it.
  CoreResult<std::size_t> broadcast_key(std::string_view key, bool pressed);

  std::vector<SyncGroup> sync_groups() const;
  void set_sync_groups(std::vector<SyncGroup> groups);
  bool is_sync_enabled() const { return sync_enabled_.load(std::memory_order_acquire); }
  void set_sync_enabled(bool enabled) { sync_enabled_.store(enabled, std::memory_order_release); }
  bool has_enabled_sync_group_for(const VmId& id) const;
  bool is_vm_synced(const VmId& id) const;

  FocusState focus_state(const VmId& id) const;
  CoreResult<void> set_focus_state(const VmId& id, FocusState state);
  /// Puts every running instance in the background; their ids.
  std::vector<VmId> background_all();
  RuntimePolicy runtime_policy() const;
  /// InvalidConfig for a cap outside 1..=144; else stored and applied to every instance.
  CoreResult<void> set_runtime_policy(const RuntimePolicy& policy);
  /// InvalidConfig for an override outside 1..=144; none clears it.
  CoreResult<void> set_background_frame_cap(const VmId& id, std::optional<std::uint32_t> override_fps);

 private:
  // Everything the registry knows of one id: a VM, a live handle, focus and override. A
  // handle and the focus may outlive the VM's registration.
  struct Slot {
    std::optional<ManagedVm> vm;
    SharedVmHandle handle;
    std::optional<InstanceRuntimeState> runtime;
  };
  struct Live {
    SharedVmHandle handle;
    Resolution resolution;
  };

  template <class Fn>
  CoreResult<void> on_handle(const VmId& id, Fn&& fn);
  template <class T, class Fn>
  std::optional<T> query_handle(const VmId& id, Fn&& fn) const;
  /// Calls `add(id, resolution, handle)` for each running instance that mirrors `source`,
  /// the registry's lock held; answers the source's resolution.
  template <class Add>
  CoreResult<Resolution> each_target(const VmId& source, Add&& add) const;
  template <class Send>
  CoreResult<std::size_t> broadcast(const VmId& source, Send&& send);
  /// The cap of a slot, the registry's lock held by the caller.
  std::optional<std::uint32_t> frame_cap_locked(const VmId& id, const Slot* slot, const std::optional<VmId>& primary,
                                                const std::vector<SyncGroup>& groups, const RuntimePolicy& policy) const;
  CoreResult<void> stable_port_free_locked(const VmConfig& config) const;
  void erase_if_empty_locked(const VmId& id);
  std::vector<VmId> ids_where(bool (*pick)(const ManagedVm&)) const;

  std::unique_ptr<VmLauncher> launcher_;
  const HostAdmissionPolicy admission_;

  mutable std::shared_mutex registry_mu_;
  InsertionOrderedMap<VmId, Slot> slots_;
  std::size_t registered_ = 0;  // slots holding a VM

  mutable std::shared_mutex primary_mu_;
  std::optional<VmId> primary_id_;
  mutable std::shared_mutex sync_mu_;
  std::vector<SyncGroup> sync_groups_;
  mutable std::shared_mutex order_mu_;
  std::vector<VmId> instance_order_;
  mutable std::shared_mutex policy_mu_;
  RuntimePolicy runtime_policy_;
  std::atomic<bool> sync_enabled_{false};
  std::atomic<std::size_t> expected_targets_{0};  // the last broadcast's, to size the next one's list
};

template <class Fn>
CoreResult<void> VmManager::on_handle(const VmId& id, Fn&& fn) {
  TRY(const SharedVmHandle handle, get_handle(id));
  return handle->with(fn);
}

template <class T, class Fn>
std::optional<T> VmManager::query_handle(const VmId& id, Fn&& fn) const {
  auto handle = get_handle(id);
  if (!handle) return std::nullopt;
  return (*handle)->with([&](VmHandle& h) -> std::optional<T> { return fn(h); });
}

}  // namespace tavo::core

namespace tavo::json {

template <>
inline constexpr auto record_fields<core::HostAdmissionPolicy> = FieldTable{
    required("max_address_spaces", &core::HostAdmissionPolicy::max_address_spaces),
    required("memory_budget_mb", &core::HostAdmissionPolicy::memory_budget_mb),
};
template <>
inline constexpr std::string_view record_name<core::HostAdmissionPolicy> = "HostAdmissionPolicy";
TAVO_DECLARE_RECORD_READER(core::HostAdmissionPolicy);

template <>
inline constexpr auto record_fields<core::AdmissionSnapshot> = FieldTable{
    required("active_count", &core::AdmissionSnapshot::active_count),
    required("max_address_spaces", &core::AdmissionSnapshot::max_address_spaces),
    required("memory_in_use_mb", &core::AdmissionSnapshot::memory_in_use_mb),
    required("memory_budget_mb", &core::AdmissionSnapshot::memory_budget_mb),
};
template <>
inline constexpr std::string_view record_name<core::AdmissionSnapshot> = "AdmissionSnapshot";
TAVO_DECLARE_RECORD_READER(core::AdmissionSnapshot);

}  // namespace tavo::json

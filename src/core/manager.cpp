#include "core/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "core/storage.hpp"
#include "json/read_record.hpp"

namespace tavo::core {
namespace {

using Kind = VmStatus::Kind;

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

bool is_active(const ManagedVm& vm) {
  return (vm.status.is(Kind::starting) || vm.status.is(Kind::running)) && !vm.external;
}

std::unexpected<TavoError> refused(const VmId& id, std::string_view action, const VmStatus& status) {
  return fail(TavoError::invalid_state_transition(id.text, std::string(action), status.text()));
}

std::unexpected<TavoError> admission_denied(std::string text) {
  return fail(TavoError::with_text(ErrorKind::admission_denied, std::move(text)));
}

CoreResult<void> within_budget(const VmConfig& config, const HostAdmissionPolicy& admission) {
  if (config.memory_mb <= admission.memory_budget_mb) return {};
  return admission_denied(fmt::format("Requested VM memory ({} MiB) exceeds host total memory budget ({} MiB)",
                                      config.memory_mb, admission.memory_budget_mb));
}

/// Whether a change to a running VM needs no restart.
bool restart_neutral(const VmConfig& a, const VmConfig& b) {
  return a.name == b.name && a.cores == b.cores && a.memory_mb == b.memory_mb && a.resolution == b.resolution &&
         a.refresh_rate == b.refresh_rate && a.image == b.image && a.root_enabled == b.root_enabled;
}

}  // namespace

VmManager::VmManager() : VmManager(std::make_unique<DryRunLauncher>()) {}

VmManager::VmManager(std::unique_ptr<VmLauncher> launcher, HostAdmissionPolicy admission)
    : launcher_(std::move(launcher)), admission_(admission) {}

VmManager::VmManager(HostAdmissionPolicy admission) : VmManager(std::make_unique<DryRunLauncher>(), admission) {}

VmManager::~VmManager() = default;

// ---- Registry ---------------------------------------------------------------------------

CoreResult<void> VmManager::stable_port_free_locked(const VmConfig& config) const {
  if (!config.stable_serial) return {};
  const VmId* holder = nullptr;
  for (const auto& [id, slot] : slots_) {
    if (!slot.vm || id == config.id || slot.vm->config.stable_serial != config.stable_serial) continue;
    if (holder == nullptr || id < *holder) holder = &id;
  }
  if (holder == nullptr) return {};
  return fail(TavoError::stable_console_port_taken(holder->text, *config.stable_serial));
}

void VmManager::erase_if_empty_locked(const VmId& id) {
  const Slot* slot = slots_.find(id);
  if (slot != nullptr && !slot->vm && !slot->handle && !slot->runtime) slots_.erase(id);
}

CoreResult<VmId> VmManager::create(const VmConfig& config) {
  TRY_VOID(config.validate());
  TRY_VOID(within_budget(config, admission_));
  bool first = false;
  {
    std::unique_lock lock(registry_mu_);
    Slot& slot = slots_[config.id];
    if (slot.vm) return fail(TavoError::with_text(ErrorKind::already_exists, config.id.text));
    if (auto free = stable_port_free_locked(config); !free) {
      erase_if_empty_locked(config.id);
      return std::unexpected(std::move(free.error()));
    }
    first = registered_ == 0;
    slot.vm = ManagedVm{config, {}, std::nullopt, false, false};
    ++registered_;
  }
  if (first) {
    std::unique_lock lock(primary_mu_);
    if (!primary_id_) primary_id_ = config.id;
  }
  return config.id;
}

CoreResult<void> VmManager::remove(const VmId& id) {
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(id);
    if (slot == nullptr || !slot->vm) return vm_not_found(id.text);
    if (slot->vm->status.is_busy()) return refused(id, "remove", slot->vm->status);
    slot->vm.reset();
    --registered_;
    erase_if_empty_locked(id);
  }
  std::unique_lock lock(primary_mu_);
  if (primary_id_ == id) primary_id_.reset();
  return {};
}

CoreResult<VmConfig> VmManager::get_config(const VmId& id) const {
  auto c = config(id);
  if (!c) return vm_not_found(id.text);
  return std::move(*c);
}

std::optional<VmConfig> VmManager::config(const VmId& id) const {
  std::shared_lock lock(registry_mu_);
  const Slot* slot = slots_.find(id);
  if (slot == nullptr || !slot->vm) return std::nullopt;
  return slot->vm->config;
}

std::optional<VmId> VmManager::primary_id() const {
  std::shared_lock lock(primary_mu_);
  return primary_id_;
}

// ---- Lifecycle ----------------------------------------------------------------------------

CoreResult<void> VmManager::start(const VmId& id) {
  VmConfig copy;
  {
    std::unique_lock lock(registry_mu_);
    std::uint64_t active = 0;
    std::uint32_t in_use = 0;
    for (const auto& [key, slot] : slots_) {
      if (slot.vm && is_active(*slot.vm)) {
        ++active;
        in_use = saturating_add_u32(in_use, slot.vm->config.memory_mb);
      }
    }
    Slot* slot = slots_.find(id);
    if (slot == nullptr || !slot->vm) return vm_not_found(id.text);
    ManagedVm& vm = *slot->vm;
    if (vm.status.is_busy()) return refused(id, "start", vm.status);
    if (active >= admission_.max_address_spaces) {
      return admission_denied(fmt::format(
          "Active VM count ({}) reached Hypervisor address space limit (kern.hv.max_address_spaces = {})", active,
          admission_.max_address_spaces));
    }
    if (saturating_add_u32(in_use, vm.config.memory_mb) > admission_.memory_budget_mb) {
      return admission_denied(
          fmt::format("Starting '{}' ({} MiB) would exceed host memory budget ({} / {} MiB in use)", vm.config.name,
                      vm.config.memory_mb, in_use, admission_.memory_budget_mb));
    }
    vm.status = VmStatus{Kind::starting, {}};
    copy = vm.config;
  }
  auto launched = launcher_->launch(copy);
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(id);
    if (!launched) {
      if (slot != nullptr && slot->vm) {
        slot->vm->status = VmStatus::failed(launched.error().text());
        slot->vm->started_at_ms.reset();
      }
      return std::unexpected(std::move(launched.error()));
    }
    Slot& live = slot != nullptr ? *slot : slots_[id];
    live.handle = std::make_shared<LiveVmHandle>(std::move(*launched));
    if (live.vm) {
      live.vm->status = VmStatus{Kind::running, {}};
      live.vm->started_at_ms = now_unix_ms();
      live.vm->adopted = false;
    }
  }
  return apply_frame_cap(id);
}

CoreResult<void> VmManager::stop(const VmId& id) {
  SharedVmHandle handle;
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(id);
    if (slot == nullptr || !slot->vm) return vm_not_found(id.text);
    ManagedVm& vm = *slot->vm;
    if (!vm.status.is(Kind::running) && !slot->handle && !vm.adopted) return refused(id, "stop", vm.status);
    vm.status = VmStatus{Kind::stopping, {}};
    handle = std::move(slot->handle);
  }
  CoreResult<void> result;
  if (handle) result = handle->with([](VmHandle& h) { return h.shutdown(); });
  std::unique_lock lock(registry_mu_);
  Slot* slot = slots_.find(id);
  if (slot == nullptr || !slot->vm) return result;
  ManagedVm& vm = *slot->vm;
  vm.started_at_ms.reset();
  if (result) {
    vm.status = VmStatus{Kind::stopped, {}};
    vm.adopted = false;
  } else {
    // The instance may still run: keep its handle so that it can be stopped again.
    vm.status = VmStatus::failed("shutdown failed: " + result.error().text());
    if (!slot->handle) slot->handle = std::move(handle);
  }
  return result;
}

CoreResult<void> VmManager::adopt(const VmRuntime& runtime) {
  VmConfig copy;
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(runtime.vm_id);
    if (slot == nullptr || !slot->vm) return vm_not_found(runtime.vm_id.text);
    if (slot->handle && slot->vm->status.is(Kind::running)) {
      slot->vm->started_at_ms = runtime.started_at_ms;
      return {};
    }
    copy = slot->vm->config;
  }
  TRY(VmHandle handle, launcher_->adopt(copy, runtime));
  return adopt_with_handle(runtime, std::move(handle));
}

CoreResult<void> VmManager::adopt_with_handle(const VmRuntime& runtime, VmHandle handle) {
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(runtime.vm_id);
    if (slot == nullptr || !slot->vm) return vm_not_found(runtime.vm_id.text);
    slot->vm->status = VmStatus{Kind::running, {}};
    slot->vm->started_at_ms = runtime.started_at_ms;
    slot->vm->adopted = true;
    slot->handle = std::make_shared<LiveVmHandle>(std::move(handle));
  }
  return apply_frame_cap(runtime.vm_id);
}

CoreResult<VmId> VmManager::attach_external_running(const VmConfig& config, VmHandle handle) {
  TRY_VOID(config.validate());
  {
    std::unique_lock lock(registry_mu_);
    Slot& slot = slots_[config.id];
    if (slot.vm) return fail(TavoError::with_text(ErrorKind::already_exists, config.id.text));
    slot.vm = ManagedVm{config, VmStatus{Kind::running, {}}, now_unix_ms(), true, false};
    slot.handle = std::make_shared<LiveVmHandle>(std::move(handle));
    ++registered_;
  }
  (void)apply_frame_cap(config.id);
  return config.id;
}

CoreResult<void> VmManager::detach_external(const VmId& id) {
  if (!is_external_instance(id)) {
    return fail(TavoError::invalid_config(fmt::format("instance '{}' is not an external tavo-remote device", id.text)));
  }
  (void)stop(id);
  return remove(id);
}

void VmManager::detach_adopted_without_stopping() {
  std::vector<SharedVmHandle> dropped;  // released after the lock: a control may clean up
  std::unique_lock lock(registry_mu_);
  for (auto& [id, slot] : slots_) {
    if (!slot.vm || !slot.vm->adopted) continue;
    slot.vm->adopted = false;
    slot.vm->status = VmStatus{Kind::stopped, {}};
    slot.vm->started_at_ms.reset();
    dropped.push_back(std::move(slot.handle));
  }
  lock.unlock();
}

std::vector<VmId> VmManager::ids_where(bool (*pick)(const ManagedVm&)) const {
  std::vector<VmId> ids;
  std::shared_lock lock(registry_mu_);
  for (const auto& [id, slot] : slots_) {
    if (slot.vm && pick(*slot.vm)) ids.push_back(id);
  }
  return ids;
}

void VmManager::stop_all() {
  for (const VmId& id : ids_where([](const ManagedVm& vm) {
         return vm.status.is(Kind::starting) || vm.status.is(Kind::running);
       })) {
    (void)stop(id);
  }
}

namespace {

template <class Op>
std::vector<std::pair<VmId, CoreResult<void>>> each(const std::vector<VmId>& ids, Op op) {
  std::vector<std::pair<VmId, CoreResult<void>>> out;
  out.reserve(ids.size());
  for (const VmId& id : ids) out.emplace_back(id, op(id));
  return out;
}

}  // namespace

std::vector<std::pair<VmId, CoreResult<void>>> VmManager::batch_start(const std::vector<VmId>& ids) {
  return each(ids, [this](const VmId& id) { return start(id); });
}
std::vector<std::pair<VmId, CoreResult<void>>> VmManager::batch_stop(const std::vector<VmId>& ids) {
  return each(ids, [this](const VmId& id) { return stop(id); });
}
std::vector<std::pair<VmId, CoreResult<void>>> VmManager::batch_remove(const std::vector<VmId>& ids) {
  return each(ids, [this](const VmId& id) { return remove(id); });
}

// ---- Live instance queries ------------------------------------------------------------------

CoreResult<SharedVmHandle> VmManager::get_handle(const VmId& id) const {
  std::shared_lock lock(registry_mu_);
  const Slot* slot = slots_.find(id);
  if (slot == nullptr || !slot->handle) return fail(TavoError::invalid_state_transition(id.text, "io_dispatch", "stopped"));
  return slot->handle;
}

std::optional<std::uint32_t> VmManager::get_pid(const VmId& id) const {
  return query_handle<std::uint32_t>(id, [](VmHandle& h) { return h.pid; });
}

std::optional<std::string> VmManager::get_adb_serial(const VmId& id) const {
  return query_handle<std::string>(id, [](VmHandle& h) { return h.adb_serial(); });
}

std::optional<AdbEndpoint> VmManager::adb_endpoint(const VmId& id) const {
  const auto serial = get_adb_serial(id);
  if (!serial) return std::nullopt;
  return AdbEndpoint::from_serial(*serial);
}

std::optional<bool> VmManager::root_enabled(const VmId& id) const {
  const auto c = config(id);
  if (!c) return std::nullopt;
  return c->root_enabled;
}

std::optional<RootStatus> VmManager::root_status_if_disabled(const VmId& id) const {
  if (root_enabled(id) == false) return RootStatus::disabled();
  return std::nullopt;
}

bool VmManager::is_adopted(const VmId& id) const {
  std::shared_lock lock(registry_mu_);
  const Slot* slot = slots_.find(id);
  return slot != nullptr && slot->vm && slot->vm->adopted;
}

bool VmManager::is_external_instance(const VmId& id) const {
  std::shared_lock lock(registry_mu_);
  const Slot* slot = slots_.find(id);
  return slot != nullptr && slot->vm && slot->vm->external;
}

AdmissionSnapshot VmManager::admission_snapshot() const {
  AdmissionSnapshot s{0, admission_.max_address_spaces, 0, admission_.memory_budget_mb};
  std::shared_lock lock(registry_mu_);
  for (const auto& [id, slot] : slots_) {
    if (!slot.vm || !is_active(*slot.vm)) continue;
    ++s.active_count;
    s.memory_in_use_mb = saturating_add_u32(s.memory_in_use_mb, slot.vm->config.memory_mb);
  }
  return s;
}

// ---- Frame caps -----------------------------------------------------------------------------

bool VmManager::is_sync_primary(const VmId& id) const {
  if (is_sync_enabled() && primary_id() == id) return true;
  std::shared_lock lock(sync_mu_);
  return std::any_of(sync_groups_.begin(), sync_groups_.end(),
                     [&](const SyncGroup& g) { return g.enabled && g.primary_id == id; });
}

std::optional<std::uint32_t> VmManager::frame_cap_locked(const VmId& id, const Slot* slot,
                                                         const std::optional<VmId>& primary,
                                                         const std::vector<SyncGroup>& groups,
                                                         const RuntimePolicy& policy) const {
  const InstanceRuntimeState state = slot != nullptr && slot->runtime ? *slot->runtime : InstanceRuntimeState{};
  const bool is_primary =
      primary == id || std::any_of(groups.begin(), groups.end(), [&](const SyncGroup& g) {
        return g.enabled && g.primary_id == id;
      });
  return policy.frame_cap(state.focus, is_primary, state.background_frame_cap_override);
}

std::optional<std::uint32_t> VmManager::frame_cap(const VmId& id) const {
  InstanceRuntimeState state;
  {
    std::shared_lock lock(registry_mu_);
    const Slot* slot = slots_.find(id);
    if (slot != nullptr && slot->runtime) state = *slot->runtime;
  }
  const bool is_primary = primary_id() == id || is_sync_primary(id);
  return runtime_policy().frame_cap(state.focus, is_primary, state.background_frame_cap_override);
}

CoreResult<void> VmManager::apply_frame_cap(const VmId& id) {
  const auto cap = frame_cap(id);
  SharedVmHandle handle;
  {
    std::shared_lock lock(registry_mu_);
    const Slot* slot = slots_.find(id);
    if (slot == nullptr || !slot->handle) return {};
    handle = slot->handle;
  }
  handle->with([&](VmHandle& h) { h.frame_cap = cap; });
  return {};
}

// ---- Configuration, clones, order and listing ------------------------------------------------

CoreResult<void> VmManager::update_config(const VmConfig& config) {
  TRY_VOID(config.validate());
  TRY_VOID(within_budget(config, admission_));
  std::unique_lock lock(registry_mu_);
  Slot* slot = slots_.find(config.id);
  if (slot == nullptr || !slot->vm) return vm_not_found(config.id.text);
  TRY_VOID(stable_port_free_locked(config));
  ManagedVm& vm = *slot->vm;
  const bool refuse = vm.status.is(Kind::starting) || vm.status.is(Kind::stopping) ||
                      (vm.status.is(Kind::running) && !restart_neutral(vm.config, config));
  if (refuse) return refused(config.id, "update_config", vm.status);
  vm.config = config;
  return {};
}

std::vector<std::pair<VmId, CoreResult<void>>> VmManager::batch_update_config(
    const std::vector<std::pair<VmId, VmConfigPatch>>& patches) {
  std::vector<std::pair<VmId, CoreResult<void>>> out;
  for (const auto& [id, patch] : patches) {
    if (patch.is_empty()) {
      out.emplace_back(id, CoreResult<void>{});
      continue;
    }
    auto current = config(id);
    if (!current) {
      out.emplace_back(id, vm_not_found(id.text));
      continue;
    }
    out.emplace_back(id, update_config(patch.apply_to(*current)));
  }
  return out;
}

CoreResult<VmConfig> VmManager::prepare_clone_config(const VmId& source_id, const VmId& new_id,
                                                     std::optional<std::string_view> requested_name) const {
  return prepare_clone_config_with_suffix(source_id, new_id, requested_name, "副本");
}

CoreResult<VmConfig> VmManager::prepare_clone_config_with_suffix(const VmId& source_id, const VmId& new_id,
                                                                 std::optional<std::string_view> requested_name,
                                                                 std::string_view suffix) const {
  std::string trimmed_suffix(trim_white_space(suffix));
  if (trimmed_suffix.empty()) trimmed_suffix = "Copy";
  std::shared_lock lock(registry_mu_);
  const Slot* source = slots_.find(source_id);
  if (source == nullptr || !source->vm) return vm_not_found(source_id.text);
  if (source->vm->status.is_busy()) return refused(source_id, "clone", source->vm->status);
  const auto taken = [&](const std::string& name) {
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const auto& entry) { return entry.second.vm && entry.second.vm->config.name == name; });
  };
  std::string name;
  if (requested_name && !trim_white_space(*requested_name).empty()) {
    name = std::string(trim_white_space(*requested_name));
  } else {
    const std::string first = source->vm->config.name + " " + trimmed_suffix;
    name = first;
    for (std::uint64_t n = 2; taken(name); ++n) name = first + " " + std::to_string(n);
  }
  VmConfig clone = source->vm->config;
  clone.id = new_id;
  clone.name = std::move(name);
  clone.stable_serial.reset();
  TRY_VOID(clone.validate());
  return clone;
}

std::vector<VmSummary> VmManager::list() const {
  const auto primary = primary_id();
  std::vector<VmSummary> out;
  std::shared_lock lock(registry_mu_);
  // What every frame cap reads, read once: the policy and the sync groups' primaries.
  const RuntimePolicy policy = runtime_policy();
  std::vector<SyncGroup> groups;
  {
    std::shared_lock sync(sync_mu_);
    for (const SyncGroup& g : sync_groups_) {
      if (g.enabled && g.primary_id) groups.push_back(SyncGroup{{}, {}, true, g.primary_id, {}});
    }
  }
  // Sorted by name byte-wise, ties in registration order. The key's first eight bytes,
  // read big-endian, decide most comparisons without touching the names.
  struct ByName {
    std::uint64_t head;
    std::string_view name;
    std::size_t order;
    const std::pair<VmId, Slot>* entry;
  };
  std::vector<ByName> vms;
  vms.reserve(registered_);
  for (const auto& entry : slots_) {
    if (!entry.second.vm) continue;
    const std::string_view name = entry.second.vm->config.name;
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    }
    vms.push_back(ByName{head, name, vms.size(), &entry});
  }
  std::sort(vms.begin(), vms.end(), [](const ByName& a, const ByName& b) {
    if (a.head != b.head) return a.head < b.head;
    if (const int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.order < b.order;
  });
  out.reserve(vms.size());
  for (const ByName& by_name : vms) {
    const auto* entry = by_name.entry;
    const ManagedVm& vm = *entry->second.vm;
    VmSummary s = VmSummary::from_config_and_status(vm.config, vm.status, primary == entry->first);
    s.started_at_ms = vm.started_at_ms;
    s.adopted = vm.adopted;
    s.frame_cap = frame_cap_locked(entry->first, &entry->second, primary, groups, policy);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<VmSummary> VmManager::list_ordered() const {
  const auto order = ordered_ids();
  auto summaries = list();
  const auto position = [&](const VmId& id) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
  };
  std::stable_sort(summaries.begin(), summaries.end(),
                   [&](const VmSummary& a, const VmSummary& b) { return position(a.id) < position(b.id); });
  return summaries;
}

std::vector<VmId> VmManager::ordered_ids() const {
  std::vector<VmId> registered;
  {
    std::shared_lock lock(registry_mu_);
    for (const auto& [id, slot] : slots_) {
      if (slot.vm) registered.push_back(id);
    }
  }
  std::vector<VmId> stored;
  {
    std::shared_lock lock(order_mu_);
    stored = instance_order_;
  }
  std::sort(registered.begin(), registered.end());
  std::vector<VmId> out;
  std::vector<bool> placed(registered.size(), false);
  for (const VmId& id : stored) {
    const auto it = std::lower_bound(registered.begin(), registered.end(), id);
    if (it == registered.end() || *it != id) continue;
    const auto k = static_cast<std::size_t>(it - registered.begin());
    if (placed[k]) continue;
    placed[k] = true;
    out.push_back(id);
  }
  for (std::size_t k = 0; k < registered.size(); ++k) {
    if (!placed[k]) out.push_back(registered[k]);
  }
  return out;
}

std::vector<VmId> VmManager::reorder_instances(const std::vector<VmId>& ids) {
  {
    std::unique_lock lock(order_mu_);
    instance_order_ = ids;
  }
  auto ordered = ordered_ids();
  std::unique_lock lock(order_mu_);
  instance_order_ = ordered;
  return ordered;
}

CoreResult<void> VmManager::set_primary(const std::optional<VmId>& id) {
  if (id && !config(*id)) return vm_not_found(id->text);
  std::unique_lock lock(primary_mu_);
  primary_id_ = id;
  return {};
}

}  // namespace tavo::core

namespace tavo::json {

TAVO_DEFINE_RECORD_READER(core::HostAdmissionPolicy)
TAVO_DEFINE_RECORD_READER(core::AdmissionSnapshot)

}  // namespace tavo::json

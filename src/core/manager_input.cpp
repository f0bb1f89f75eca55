// The manager's traffic with running instances: single-instance commands and queries,
// domain events, broadcasts across sync groups, and focus, policy and frame caps.

#include <algorithm>

#include "core/manager.hpp"

namespace tavo::core {
namespace {

using Kind = VmStatus::Kind;

}  // namespace

CoreResult<void> VmManager::send_touch(const VmId& id, std::uint32_t x, std::uint32_t y, std::uint16_t pressure) {
  return on_handle(id, [&](VmHandle& h) { return h.send_touch(x, y, pressure); });
}

CoreResult<void> VmManager::send_multitouch_batch(const VmId& id, const std::vector<TouchSlotCommand>& commands) {
  return on_handle(id, [&](VmHandle& h) { return h.send_multitouch_batch(commands); });
}

CoreResult<void> VmManager::send_key(const VmId& id, std::string_view key, bool pressed) {
  return on_handle(id, [&](VmHandle& h) { return h.send_key(key, pressed); });
}

CoreResult<void> VmManager::screendump(const VmId& id, std::string_view path) {
  return on_handle(id, [&](VmHandle& h) { return h.screendump(path); });
}

CoreResult<void> VmManager::set_rotation(const VmId& id, double rotation) {
  return on_handle(id, [&](VmHandle& h) { return h.set_rotation(rotation); });
}

CoreResult<void> VmManager::set_network_link(const VmId& id, bool up) {
  return on_handle(id, [&](VmHandle& h) { return h.set_network_link(up); });
}

CoreResult<void> VmManager::set_balloon_mb(const VmId& id, std::uint32_t mb) {
  const std::uint64_t bytes = std::uint64_t{mb} * 1'048'576;
  return on_handle(id, [&](VmHandle& h) { return h.set_balloon(bytes); });
}

std::optional<VmFrame> VmManager::latest_frame(const VmId& id) const {
  return query_handle<VmFrame>(id, [](VmHandle& h) { return h.latest_frame(); });
}
std::optional<std::uint64_t> VmManager::latest_frame_seq(const VmId& id) const {
  return query_handle<std::uint64_t>(id, [](VmHandle& h) { return h.latest_frame_seq(); });
}
std::optional<VmFrameMeta> VmManager::latest_frame_meta(const VmId& id) const {
  return query_handle<VmFrameMeta>(id, [](VmHandle& h) { return h.latest_frame_meta(); });
}
std::optional<std::vector<std::uint8_t>> VmManager::latest_frame_packet(const VmId& id) const {
  return query_handle<std::vector<std::uint8_t>>(id, [](VmHandle& h) { return h.latest_frame_packet(); });
}
std::optional<VmSharedFrame> VmManager::latest_frame_shared(const VmId& id) const {
  return query_handle<VmSharedFrame>(id, [](VmHandle& h) { return h.latest_frame_shared(); });
}
std::optional<VmSurfaceFrame> VmManager::latest_iosurface_frame(const VmId& id) const {
  return query_handle<VmSurfaceFrame>(id, [](VmHandle& h) { return h.latest_iosurface_frame(); });
}

CoreResult<void> VmManager::send_domain_event(const VmId& id, const InputDomainEvent& event) {
  const auto c = config(id);
  if (!c) return vm_not_found(id.text);
  const TouchSlotCommand command = project_to_resolution(event, c->resolution.first, c->resolution.second);
  return send_multitouch_batch(id, {command});
}

// ---- Broadcast --------------------------------------------------------------------------------

template <class Add>
CoreResult<Resolution> VmManager::each_target(const VmId& source, Add&& add) const {
  std::vector<SyncGroup> groups;
  {
    std::shared_lock lock(sync_mu_);
    for (const SyncGroup& g : sync_groups_) {
      if (g.enabled && g.contains_member(source)) groups.push_back(g);
    }
  }
  std::shared_lock lock(registry_mu_);
  const Slot* src = slots_.find(source);
  if (src == nullptr || !src->vm) return vm_not_found(source.text);
  const auto visit = [&](const VmId& id, const Slot& slot) {
    if (slot.vm && slot.vm->status.is(Kind::running)) add(id, slot.vm->config.resolution, slot.handle);
  };
  if (groups.empty()) {
    for (const auto& [id, slot] : slots_) visit(id, slot);
    return src->vm->config.resolution;
  }
  std::vector<VmId> ids;
  for (const SyncGroup& g : groups) {
    for (VmId& id : g.all_member_ids()) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  if (std::find(ids.begin(), ids.end(), source) == ids.end()) ids.push_back(source);
  for (const VmId& id : ids) {
    if (const Slot* slot = slots_.find(id)) visit(id, *slot);
  }
  return src->vm->config.resolution;
}

CoreResult<std::pair<Resolution, std::vector<BroadcastTarget>>> VmManager::collect_broadcast_targets(
    const VmId& source) const {
  std::vector<BroadcastTarget> targets;
  const auto add = [&](const VmId& id, const Resolution& resolution, const SharedVmHandle&) {
    targets.push_back(BroadcastTarget{id, resolution});
  };
  TRY(const Resolution from, each_target(source, add));
  return std::pair{from, std::move(targets)};
}

template <class Send>
CoreResult<std::size_t> VmManager::broadcast(const VmId& source, Send&& send) {
  // Handles and resolutions only: ids are not copied on this path.
  std::vector<Live> live;
  live.reserve(expected_targets_.load(std::memory_order_relaxed));
  const auto add = [&](const VmId&, const Resolution& resolution, const SharedVmHandle& handle) {
    if (handle) live.push_back(Live{handle, resolution});  // no handle: not reached
  };
  TRY(const Resolution from, each_target(source, add));
  expected_targets_.store(live.size(), std::memory_order_relaxed);
  std::size_t count = 0;
  std::optional<TavoError> first_error;
  for (const Live& target : live) {
    auto r = target.handle->with([&](VmHandle& h) { return send(h, from, target.resolution); });
    if (r) {
      ++count;
    } else if (!first_error) {
      first_error = std::move(r.error());
    }
  }
  if (count > 0 || !first_error) return count;
  return fail(std::move(*first_error));
}

CoreResult<std::size_t> VmManager::broadcast_touch(const VmId& source, std::uint32_t x, std::uint32_t y,
                                                   std::uint16_t pressure) {
  return broadcast(source, [&](VmHandle& h, const Resolution& from, const Resolution& to) {
    const auto [tx, ty] = scale_touch_coordinate(x, y, from.first, from.second, to.first, to.second);
    return h.send_touch(tx, ty, pressure);
  });
}

CoreResult<std::size_t> VmManager::broadcast_multitouch_batch(const VmId& source,
                                                              const std::vector<TouchSlotCommand>& commands) {
  if (commands.empty()) return 0;
  return broadcast(source, [&](VmHandle& h, const Resolution& from, const Resolution& to) {
    if (from == to || from.first == 0 || from.second == 0) return h.send_multitouch_batch(commands);
    std::vector<TouchSlotCommand> scaled = commands;
    for (TouchSlotCommand& c : scaled) {
      std::tie(c.x, c.y) = scale_touch_coordinate(c.x, c.y, from.first, from.second, to.first, to.second);
    }
    return h.send_multitouch_batch(scaled);
  });
}

CoreResult<std::size_t> VmManager::broadcast_key_from(const VmId& source, std::string_view key, bool pressed) {
  return broadcast(source, [&](VmHandle& h, const Resolution&, const Resolution&) { return h.send_key(key, pressed); });
}

CoreResult<std::size_t> VmManager::broadcast_key(std::string_view key, bool pressed) {
  std::size_t count = 0;
  for (const VmId& id : ids_where([](const ManagedVm& vm) { return vm.status.is(Kind::running); })) {
    auto handle = get_handle(id);
    if (!handle) continue;
    TRY_VOID((*handle)->with([&](VmHandle& h) { return h.send_key(key, pressed); }));
    ++count;
  }
  return count;
}

// ---- Sync groups, focus and policy --------------------------------------------------------------

std::vector<SyncGroup> VmManager::sync_groups() const {
  std::shared_lock lock(sync_mu_);
  return sync_groups_;
}

void VmManager::set_sync_groups(std::vector<SyncGroup> groups) {
  std::unique_lock lock(sync_mu_);
  sync_groups_ = std::move(groups);
}

bool VmManager::has_enabled_sync_group_for(const VmId& id) const {
  std::shared_lock lock(sync_mu_);
  return std::any_of(sync_groups_.begin(), sync_groups_.end(),
                     [&](const SyncGroup& g) { return g.enabled && g.contains_member(id); });
}

bool VmManager::is_vm_synced(const VmId& id) const { return has_enabled_sync_group_for(id) || is_sync_enabled(); }

FocusState VmManager::focus_state(const VmId& id) const {
  std::shared_lock lock(registry_mu_);
  const Slot* slot = slots_.find(id);
  return slot != nullptr && slot->runtime ? slot->runtime->focus : FocusState::foreground;
}

CoreResult<void> VmManager::set_focus_state(const VmId& id, FocusState state) {
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(id);
    if (slot == nullptr || !slot->vm) return vm_not_found(id.text);
    if (!slot->runtime) slot->runtime.emplace();
    slot->runtime->focus = state;
  }
  return apply_frame_cap(id);
}

std::vector<VmId> VmManager::background_all() {
  const auto ids = ids_where([](const ManagedVm& vm) { return vm.status.is(Kind::running); });
  for (const VmId& id : ids) (void)set_focus_state(id, FocusState::background);
  return ids;
}

RuntimePolicy VmManager::runtime_policy() const {
  std::shared_lock lock(policy_mu_);
  return runtime_policy_;
}

CoreResult<void> VmManager::set_runtime_policy(const RuntimePolicy& policy) {
  TRY_VOID(RuntimePolicy::validate_override(policy.background_frame_cap));
  {
    std::unique_lock lock(policy_mu_);
    runtime_policy_ = policy;
  }
  for (const VmId& id : ordered_ids()) TRY_VOID(apply_frame_cap(id));
  return {};
}

CoreResult<void> VmManager::set_background_frame_cap(const VmId& id, std::optional<std::uint32_t> override_fps) {
  if (!config(id)) return vm_not_found(id.text);
  if (override_fps) TRY_VOID(RuntimePolicy::validate_override(*override_fps));
  {
    std::unique_lock lock(registry_mu_);
    Slot* slot = slots_.find(id);
    if (slot == nullptr || !slot->vm) return vm_not_found(id.text);
    if (!slot->runtime) slot->runtime.emplace();
    slot->runtime->background_frame_cap_override = override_fps;
  }
  return apply_frame_cap(id);
}

}  // namespace tavo::core

// The controllers connected to this device (see host_sessions.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/agent_host/host_sessions.hpp"
#include "base/utf8.hpp"

namespace tavo::app {
namespace {

constexpr std::uint64_t kGuardNotifyQuietMs = 5000;

std::optional<std::string> trimmed_detail(std::optional<std::string_view> detail) {
  if (!detail) return std::nullopt;
  const std::string_view t = trim_white_space(*detail);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

HostSessions::HostSessions(Links links)
    : shell_(links.shell),
      security_(links.security),
      now_(std::move(links.now)),
      on_last_gone_(std::move(links.on_last_gone)) {}

void HostSessions::on_controller_connected(std::string_view session_id, std::string_view name,
                                                    std::string_view platform, std::string_view peer,
                                                    bool relayed) {
  const std::uint64_t t = now_();
  ActiveControllerSessionView v{std::string(session_id), shown_controller_name(name), std::string(platform),
                                std::string(peer), relayed, t, "stream_view", std::nullopt, t};
  {
    std::unique_lock lock(controllers_mu_);
    std::erase_if(controllers_, [&](const auto& c) { return c.session_id == session_id; });
    controllers_.push_back(std::move(v));
  }
  security_.audit("session_connected", session_id,
        fmt::format("client={} platform={} peer={} relay={}", shown_controller_name(name), platform, peer,
                    relayed ? "true" : "false"));
  last_guard_notify_ms_ = t;
  shell_.notify_guard_changed();
}

void HostSessions::on_controller_activity(std::string_view session_id, std::string_view label,
                                                   std::optional<std::string_view> detail) {
  const std::uint64_t t = now_();
  const auto d = trimmed_detail(detail);
  bool changed = false;
  {
    std::unique_lock lock(controllers_mu_);
    auto it = std::find_if(controllers_.begin(), controllers_.end(),
                           [&](const auto& c) { return c.session_id == session_id; });
    if (it != controllers_.end()) {
      changed = it->last_activity_kind != label || it->last_activity_detail != d;
      if (changed) {
        it->last_activity_kind = std::string(label);
        it->last_activity_detail = d;
      }
      it->last_activity_at_ms = t;
    }
  }
  const std::uint64_t last = last_guard_notify_ms_.load();
  if (changed || (t > last ? t - last : 0) >= kGuardNotifyQuietMs) {
    last_guard_notify_ms_ = t;
    shell_.notify_guard_changed();
  }
}

void HostSessions::on_controller_disconnected(std::string_view session_id) {
  bool empty = false;
  {
    std::unique_lock lock(controllers_mu_);
    std::erase_if(controllers_, [&](const auto& c) { return c.session_id == session_id; });
    empty = controllers_.empty();
  }
  if (empty) on_last_gone_();
  shell_.notify_guard_changed();
}

std::size_t HostSessions::active_controller_count() {
  std::shared_lock lock(controllers_mu_);
  return controllers_.size();
}

std::vector<ActiveControllerSessionView> HostSessions::active_controllers() {
  std::shared_lock lock(controllers_mu_);
  return controllers_;
}

void HostSessions::end_all(std::string_view reason) {
  emergency_revoked_count_.fetch_add(1);
  {
    std::unique_lock lock(reason_mu_);
    last_disconnect_reason_ = std::string(reason);
  }
  std::vector<ActiveControllerSessionView> dropped;
  {
    std::unique_lock lock(controllers_mu_);
    dropped.swap(controllers_);
  }
}

std::optional<std::string> HostSessions::last_disconnect_reason() {
  std::shared_lock lock(reason_mu_);
  return last_disconnect_reason_;
}

}  // namespace tavo::app

// The human's switches over every agent: the allow-operate switch and the pauses, each
// stored in the local policy before it holds (a global pause holds at once all the same),
// carried out on the control sessions, followed by the release of what an agent holds
// pressed, and audited; and the reset after a sign-out.

#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/frame_ws/input_send.hpp"
#include "remote/mcp_core/engine.hpp"

namespace tavo::remote::mcp_core {
namespace {

bool is_global_key(std::string_view trimmed) {
  return trimmed.empty() || trimmed == "*" || trimmed == kGlobalSessionKey;
}

std::vector<std::string> host_ids_of(const std::vector<McpClient>& clients) {
  std::vector<std::string> out;
  for (const auto& c : clients) {
    if (c) out.push_back(c->host_id());
  }
  return out;
}

}  // namespace

void McpAdapterEngine::release_held_inputs(std::optional<std::string_view> host_id) {
  std::vector<McpClient> clients;
  if (host_id) {
    if (auto c = backend_->get_connected_client(*host_id)) clients.push_back(std::move(c));
  } else {
    clients = backend_->list_connected_clients();
  }
  for (const auto& c : clients) {
    if (c) frame_ws::release_held_inputs_now(*c, c->held_inputs());
  }
}

Result<void> McpAdapterEngine::ui_set_allow_agent_operate(bool allow) {
  {
    std::lock_guard policy(ui_policy_lock_);
    TRY_VOID(store_local_policy(allow, ui_global_human_paused()));
    sessions_.set_allow_agent_operate(allow);
  }
  if (!allow) release_held_inputs(std::nullopt);
  append_audit("ui_set_allow_agent_operate", std::nullopt, boost::json::object{{"allow", allow}});
  return {};
}

Result<McpSessionTriad> McpAdapterEngine::ui_set_human_pause(std::string_view host_id, bool paused) {
  const std::string_view id = trim_white_space(host_id);
  if (is_global_key(id)) {
    // Stopping the agents never waits for the disk; letting them go again does.
    const auto clients = backend_->list_connected_clients();
    Result<void> stored;
    {
      std::lock_guard policy(ui_policy_lock_);
      stored = store_local_policy(ui_allow_agent_operate(), paused);
      if (!stored && !paused) return std::unexpected(stored.error());
      sessions_.set_global_pause(paused, host_ids_of(clients));
    }
    if (paused) {
      for (const auto& c : clients) {
        if (c) frame_ws::release_held_inputs_now(*c, c->held_inputs());
      }
    }
    append_audit("ui_set_human_pause", kGlobalSessionKey, boost::json::object{{"paused", paused}, {"global", true}});
    if (!stored) return fail(stored.error() + "; agents stay paused until the program ends");
    return sessions_.triad_for(kGlobalSessionKey);
  }
  sessions_.set_host_pause(id, paused);
  if (paused) release_held_inputs(id);
  append_audit("ui_set_human_pause", id, boost::json::object{{"paused", paused}});
  return sessions_.triad_for(id);
}

boost::json::array McpAdapterEngine::ui_list_control_states() {
  return sessions_.list_control_states(ui_global_human_paused() ? host_ids_of(backend_->list_connected_clients())
                                                                : std::vector<std::string>{});
}

Result<void> McpAdapterEngine::store_local_policy(bool allow_agent_operate, bool global_paused) {
  return update_mcp_local_policy(backend_->data_dir(), [&](vault::PersistedMcpLocalPolicy& policy) {
    policy.allow_agent_operate = allow_agent_operate;
    policy.global_paused = global_paused;
  });
}

void McpAdapterEngine::reset_all_sessions() {
  sessions_.reset();
  snapshots_.clear();
  idem_store_.clear();
  terminal_views_.clear();
}

}  // namespace tavo::remote::mcp_core

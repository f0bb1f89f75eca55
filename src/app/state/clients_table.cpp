#include "app/state/clients_table.hpp"

#include <algorithm>

#include "remote/client/trp_remote_client.hpp"

// In every method, what the table lets go is held by a local declared before the lock
// guard (or by the value returned), so that it is released after the lock.

namespace tavo::app {

ClientsTable::Entries::iterator ClientsTable::retire(Entries::iterator it, std::vector<ClientPtr>& released) {
  if (ended_.size() >= kMaxEnded) {
    released.push_back(std::move(ended_.front().second));
    ended_.erase(ended_.begin());
  }
  ended_.emplace_back(it->first, std::move(it->second));
  return by_host_.erase(it);
}

void ClientsTable::retire_ended_locked(std::vector<ClientPtr>& released) {
  for (auto it = by_host_.begin(); it != by_host_.end();)
    it = it->second->is_connected() ? std::next(it) : retire(it, released);
}

bool ClientsTable::has_room_locked(std::size_t limit, std::initializer_list<std::string_view> host_ids,
                                   std::vector<ClientPtr>& released) {
  retire_ended_locked(released);
  if (by_host_.size() < limit) return true;
  return std::ranges::any_of(host_ids, [&](std::string_view id) { return by_host_.contains(id); });
}

ClientsTable::ClientPtr ClientsTable::find(std::string_view host_id) const {
  std::lock_guard guard(mu_);
  const auto it = by_host_.find(host_id);
  return it == by_host_.end() ? nullptr : it->second;
}

ClientsTable::ClientPtr ClientsTable::find_connected(const std::function<bool(const Client&)>& matches) const {
  std::lock_guard guard(mu_);
  for (const auto& [host_id, client] : by_host_)
    if (client->is_connected() && matches(*client)) return client;
  return nullptr;
}

std::vector<ClientsTable::Entry> ClientsTable::entries() const {
  std::lock_guard guard(mu_);
  return {by_host_.begin(), by_host_.end()};
}

std::size_t ClientsTable::size() const {
  std::lock_guard guard(mu_);
  return by_host_.size();
}

Result<ClientsTable::ClientPtr> ClientsTable::get(std::string_view host_id) {
  std::vector<ClientPtr> released;
  bool stale = false;
  {
    std::lock_guard guard(mu_);
    if (const auto it = by_host_.find(host_id); it != by_host_.end()) {
      if (it->second->is_connected()) return it->second;
      retire(it, released);
      stale = true;
    }
  }
  if (stale) return fail("host '" + std::string(host_id) + "' disconnected");
  return fail("host '" + std::string(host_id) + "' is not connected");
}

ClientsTable::Sweep ClientsTable::retire_ended() {
  Sweep sweep;
  std::lock_guard guard(mu_);
  retire_ended_locked(sweep.pushed_out);
  sweep.connected.assign(by_host_.begin(), by_host_.end());
  return sweep;
}

bool ClientsTable::has_room(std::size_t limit, std::initializer_list<std::string_view> host_ids) {
  std::vector<ClientPtr> released;
  std::lock_guard guard(mu_);
  return has_room_locked(limit, host_ids, released);
}

ClientsTable::ClientPtr ClientsTable::record(const std::string& host_id, ClientPtr client) {
  std::lock_guard guard(mu_);
  return std::exchange(by_host_[host_id], std::move(client));
}

std::optional<ClientsTable::ClientPtr> ClientsTable::record_if_room(const std::string& host_id, ClientPtr client,
                                                                   std::size_t limit) {
  std::vector<ClientPtr> released;
  std::lock_guard guard(mu_);
  if (!has_room_locked(limit, {host_id}, released)) return std::nullopt;
  return std::exchange(by_host_[host_id], std::move(client));
}

bool ClientsTable::replace(const std::string& host_id, const ClientPtr& old, ClientPtr fresh) {
  ClientPtr replaced;
  std::lock_guard guard(mu_);
  const auto it = by_host_.find(host_id);
  if (it == by_host_.end() || it->second != old || !old->is_connected()) return false;
  replaced = std::exchange(it->second, std::move(fresh));
  return true;
}

bool ClientsTable::remove(const std::string& host_id, const ClientPtr& client) {
  ClientPtr removed;
  std::lock_guard guard(mu_);
  const auto it = by_host_.find(host_id);
  if (it == by_host_.end() || it->second != client) return false;
  removed = std::move(it->second);
  by_host_.erase(it);
  return true;
}

ClientsTable::ClientPtr ClientsTable::take(const std::string& host_id) {
  std::vector<ClientPtr> released;
  ClientPtr taken;
  std::lock_guard guard(mu_);
  std::erase_if(ended_, [&](Entry& entry) {
    if (entry.first != host_id) return false;
    released.push_back(std::move(entry.second));
    return true;
  });
  if (const auto it = by_host_.find(host_id); it != by_host_.end()) {
    taken = std::move(it->second);
    by_host_.erase(it);
  }
  return taken;
}

std::vector<ClientsTable::ClientPtr> ClientsTable::take_all() {
  std::vector<ClientPtr> all;
  std::lock_guard guard(mu_);
  all.reserve(by_host_.size() + ended_.size());
  for (auto& [host_id, client] : by_host_) all.push_back(std::move(client));
  for (auto& [host_id, client] : ended_) all.push_back(std::move(client));
  by_host_.clear();
  ended_.clear();
  return all;
}

std::vector<ClientsTable::Ended> ClientsTable::take_ended() {
  std::vector<ClientPtr> released;
  std::vector<Ended> out;
  std::lock_guard guard(mu_);
  // A retired session whose host was recorded again is old news.
  for (auto& [host_id, client] : std::exchange(ended_, {})) {
    if (by_host_.contains(host_id)) {
      released.push_back(std::move(client));
    } else {
      const bool kicked = client->was_kicked_by_host();
      out.push_back({std::move(host_id), std::move(client), kicked});
    }
  }
  for (auto it = by_host_.begin(); it != by_host_.end();) {
    const bool kicked = it->second->was_kicked_by_host();
    if (!kicked && it->second->is_connected()) {
      ++it;
      continue;
    }
    out.push_back({it->first, std::move(it->second), kicked});
    it = by_host_.erase(it);
  }
  return out;
}

}  // namespace tavo::app

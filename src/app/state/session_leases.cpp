#include "app/state/session_leases.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/vault/pin.hpp"

namespace tavo::app {
namespace {

std::uint64_t expiry_after(std::uint64_t now, std::uint64_t lifetime) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return now > kMax - lifetime ? kMax : now + lifetime;
}

bool is_direct_address(std::string_view addr) {
  return !addr.empty() && !addr.starts_with("relay://") && !addr.starts_with("ws://") && !addr.starts_with("wss://");
}

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

bool same_key_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string_view> non_blank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

LeaseSession lease_session_of(const remote::client::TrpRemoteClient& client) {
  LeaseSession s{client.host_id(), client.host_name(), client.host_platform(), client.address(), std::nullopt};
  if (!client.host_identity_key().empty()) s.verified_host_key = client.host_identity_key();
  return s;
}

std::uint64_t wall_clock_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(now_epoch_ms(), 0)); }

SessionLeases::SessionLeases(std::filesystem::path data_dir, NowMs now_ms)
    : data_dir_(std::move(data_dir)), now_ms_(std::move(now_ms)) {}

std::optional<std::string> SessionLeases::seal(std::string_view pin) const {
  auto sealed = remote::vault::seal_pin(data_dir_, pin);
  if (!sealed || sealed->empty()) return std::nullopt;
  return std::move(*sealed);
}

std::optional<std::string> SessionLeases::take_staged_pin(const std::string& host_id) {
  std::lock_guard guard(pins_lock_);
  const std::uint64_t now = now_ms_();
  std::erase_if(pending_auth_pins_, [&](const auto& entry) { return entry.second.expires_at_ms <= now; });
  const auto found = pending_auth_pins_.find("host:" + host_id);
  if (found == pending_auth_pins_.end()) return std::nullopt;
  std::string sealed = std::move(found->second.sealed);
  pending_auth_pins_.erase(found);
  return sealed;
}

void SessionLeases::record_authorized_session_lease(const remote::client::TrpRemoteClient& client,
                                                    std::optional<std::string> addr,
                                                    std::optional<MeshNodeSummary> mesh_node,
                                                    std::optional<std::string> peer_code,
                                                    std::optional<std::string_view> pin) {
  record_authorized_session_lease(lease_session_of(client), std::move(addr), std::move(mesh_node),
                                  std::move(peer_code), pin);
}

void SessionLeases::record_authorized_session_lease(const LeaseSession& session, std::optional<std::string> addr,
                                                    std::optional<MeshNodeSummary> mesh_node,
                                                    std::optional<std::string> peer_code,
                                                    std::optional<std::string_view> pin) {
  const std::string host_id(trim_white_space(session.host_id));
  if (host_id.empty()) return;
  const std::uint64_t now = now_ms_();

  std::optional<std::string> sealed_pin;
  if (const auto typed = non_blank(pin)) sealed_pin = seal(*typed);
  if (!sealed_pin) sealed_pin = take_staged_pin(host_id);

  if (!addr) {
    const std::string_view connected = trim_white_space(session.connect_address);
    if (is_direct_address(connected)) addr = std::string(connected);
  }
  if (!peer_code) peer_code = derive_peer_code(host_id);

  std::unique_lock guard(leases_lock_);
  std::erase_if(leases_, [&](const auto& entry) { return entry.second.expires_at_ms <= now; });
  // Parts not given are kept from the lease this one replaces.
  AuthorizedSessionLease lease;
  if (auto previous = leases_.extract(host_id)) lease = std::move(previous.mapped());
  lease.host_id = host_id;
  lease.host_name = session.host_name;
  lease.platform = session.host_platform;
  if (addr) lease.addr = std::move(addr);
  if (mesh_node) lease.mesh_node = std::move(mesh_node);
  lease.peer_code = std::move(peer_code);
  if (session.verified_host_key) lease.host_identity_pubkey_hex = session.verified_host_key;
  if (sealed_pin) lease.sealed_pin = std::move(sealed_pin);
  lease.expires_at_ms = expiry_after(now, kSessionLeaseLifetimeMs);
  leases_.insert_or_assign(host_id, std::move(lease));
}

std::optional<AuthorizedSessionLease> SessionLeases::lookup_authorized_session_lease(
    std::string_view key, const std::function<bool(std::string_view)>& same_address) {
  const std::string_view wanted = trim_white_space(key);
  if (wanted.empty()) return std::nullopt;
  const std::string digits = ascii_digits(wanted);
  const std::uint64_t now = now_ms_();
  std::unique_lock guard(leases_lock_);
  std::erase_if(leases_, [&](const auto& entry) { return entry.second.expires_at_ms <= now; });
  if (const auto found = leases_.find(std::string(wanted)); found != leases_.end()) return found->second;
  for (const auto& [host_id, lease] : leases_) {
    if (lease.addr == wanted || (same_address && lease.addr && same_address(*lease.addr))) return lease;
    if (digits.size() == 9 && lease.peer_code == digits) return lease;
  }
  return std::nullopt;
}

void SessionLeases::remove_authorized_session_lease(std::string_view host_id) {
  std::unique_lock guard(leases_lock_);
  leases_.erase(std::string(trim_white_space(host_id)));
}

void SessionLeases::clear_authorized_session_leases() {
  {
    std::unique_lock guard(leases_lock_);
    leases_.clear();
  }
  std::lock_guard guard(pins_lock_);
  pending_auth_pins_.clear();
}

void SessionLeases::stage_pending_auth_pin(std::optional<std::string_view> attempt_id,
                                           std::optional<std::string_view> host_id, std::string_view pin) {
  const std::string_view typed = trim_white_space(pin);
  if (typed.empty()) return;
  auto sealed = seal(typed);
  if (!sealed) return;
  const std::uint64_t now = now_ms_();
  const std::uint64_t expires_at_ms = expiry_after(now, kStagedPinLifetimeMs);
  std::lock_guard guard(pins_lock_);
  std::erase_if(pending_auth_pins_, [&](const auto& entry) { return entry.second.expires_at_ms <= now; });
  if (const auto host = non_blank(host_id)) {
    pending_auth_pins_.insert_or_assign("host:" + std::string(*host), StagedPin{*sealed, expires_at_ms});
  }
  if (const auto attempt = non_blank(attempt_id)) {
    pending_auth_pins_.insert_or_assign("attempt:" + std::string(*attempt), StagedPin{std::move(*sealed), expires_at_ms});
  }
}

std::optional<std::string> SessionLeases::unseal_lease_pin(const AuthorizedSessionLease& lease,
                                                           std::optional<std::string_view> session_host_key) const {
  if (!lease.sealed_pin) return std::nullopt;
  // The PIN goes only to the host it authorized: a session that reached another key (or
  // none) gets nothing.
  if (const auto pinned = non_blank(lease.host_identity_pubkey_hex)) {
    const auto presented = non_blank(session_host_key);
    if (!presented || !same_key_hex(*pinned, *presented)) return std::nullopt;
  }
  auto opened = remote::vault::open_pin(data_dir_, *lease.sealed_pin);
  if (!opened || opened->pin.empty()) return std::nullopt;
  return std::move(opened->pin);
}

std::vector<AuthorizedSessionLease> SessionLeases::unexpired_leases() const {
  const std::uint64_t now = now_ms_();
  std::shared_lock guard(leases_lock_);
  std::vector<AuthorizedSessionLease> out;
  for (const auto& [host_id, lease] : leases_) {
    if (lease.expires_at_ms > now) out.push_back(lease);
  }
  return out;
}

std::vector<std::string> SessionLeases::staged_pin_keys() const {
  std::lock_guard guard(pins_lock_);
  std::vector<std::string> out;
  for (const auto& [key, pin] : pending_auth_pins_) out.push_back(key);
  return out;
}

}  // namespace tavo::app

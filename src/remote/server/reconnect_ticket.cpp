#include "remote/server/reconnect_ticket.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/binding.hpp"

namespace tavo::remote::server {
namespace {

constexpr std::string_view kMacLabel = "TAVO_RECON_V1";
static_assert(kMacLabel.size() == 13);

std::atomic<std::uint64_t> g_epoch{1};

const std::optional<SecretBytes<32>>& mac_key() {
  static const std::optional<SecretBytes<32>> key = []() -> std::optional<SecretBytes<32>> {
    auto bytes = random_array<32>();
    if (!bytes) return std::nullopt;
    SecretBytes<32> k(*bytes);
    secure_zero(*bytes);
    return k;
  }();
  return key;
}

std::string key_field(std::optional<std::string_view> pubkey_hex) {
  if (!pubkey_hex) return "-";
  std::string k = ascii_lower(trim_white_space(*pubkey_hex));
  return k.size() == 64 ? k : "-";
}

std::optional<std::string> ticket_mac(std::uint64_t epoch, std::string_view host_id,
                                      std::optional<std::string_view> account_id,
                                      std::optional<std::string_view> pubkey_hex,
                                      std::uint64_t expiry) {
  const auto& key = mac_key();
  if (!key) return std::nullopt;
  std::string input(kMacLabel);
  input.append(":").append(std::to_string(epoch));
  input.append(":").append(host_id);
  input.append(":").append(account_id ? *account_id : std::string_view("-"));
  input.append(":").append(key_field(pubkey_hex));
  input.append(":").append(std::to_string(expiry));
  return hex_encode(hmac_sha256(key->bytes, byte_view(input)));
}

// An unsigned 64-bit decimal with an optional leading "+"; digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint64_t host_reconnect_epoch() { return g_epoch.load(std::memory_order_acquire); }

void advance_host_reconnect_epoch() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

std::optional<std::uint64_t> unix_now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

std::optional<std::string> issue_host_reconnect_ticket(std::string_view host_id,
                                                       std::optional<std::string_view> account_id,
                                                       std::optional<std::string_view> pubkey_hex,
                                                       std::optional<std::uint64_t> unix_now) {
  const std::uint64_t now = unix_now.value_or(0);
  const std::uint64_t expiry = now > UINT64_MAX - kReconnectTicketLifetimeSecs
                                   ? UINT64_MAX
                                   : now + kReconnectTicketLifetimeSecs;
  auto mac = ticket_mac(host_reconnect_epoch(), host_id, account_id, pubkey_hex, expiry);
  if (!mac) return std::nullopt;
  return std::to_string(expiry) + "." + *mac;
}

bool verify_host_reconnect_ticket(std::string_view host_id,
                                  std::optional<std::string_view> account_id,
                                  std::optional<std::string_view> pubkey_hex,
                                  std::optional<std::string_view> presentation,
                                  const std::optional<e2ee::TranscriptId>& transcript_id,
                                  std::optional<std::uint64_t> unix_now) {
  if (!pubkey_hex || !transcript_id || !presentation) return false;
  if (key_field(pubkey_hex) == "-") return false;
  const std::string_view p = trim_white_space(*presentation);
  const auto colon = p.find(':');
  if (p.empty() || colon == std::string_view::npos) return false;
  const std::string_view ticket = trim_white_space(p.substr(0, colon));
  const std::string_view proof = trim_white_space(p.substr(colon + 1));
  const auto dot = ticket.find('.');
  if (dot == std::string_view::npos) return false;
  const auto expiry = parse_u64(ticket.substr(0, dot));
  if (!expiry) return false;
  // No clock, no expiry check: refuse rather than accept a ticket of unknown age.
  if (!unix_now || *expiry < *unix_now) return false;
  const std::string presented = ascii_lower(ticket.substr(dot + 1));
  const auto expected = ticket_mac(host_reconnect_epoch(), host_id, account_id, pubkey_hex, *expiry);
  if (!expected) return false;
  if (!constant_time_equal(byte_view(presented), byte_view(*expected))) return false;
  return e2ee::verify_exact_pin_channel_binding(*transcript_id, proof, ticket);
}

}  // namespace tavo::remote::server

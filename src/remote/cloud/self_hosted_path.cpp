#include "remote/cloud/self_hosted_path.hpp"

#include <algorithm>
#include <utility>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "base/wake_queue.hpp"
#include "diag/diag_log.hpp"
#include "proto/cloud/redacted_url.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "proto/url/percent.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/cloud/signal_requests.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kSelfHostedLog = "cloud.self_hosted_path";
constexpr std::string_view kRoomEmpty = "远端设备识别码 / 房间号不能为空";

std::optional<std::string_view> key_view(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

std::string trimmed_without_trailing_slash(std::string_view url) {
  std::string_view t = trim_white_space(url);
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

template <class T>
pc::SignalEnvelope bridge_envelope(T message) {
  return pc::SignalEnvelope{pc::SignalMessage(std::move(message))};
}

// The mesh agent's answer within the broker wait; none when it cannot be had in time.
asio::awaitable<std::optional<Result<void>>> bridge_through_broker(const SignalBrokerRegistry& brokers,
                                                                   const CloudClient& cloud,
                                                                   const std::string& access_token,
                                                                   SignalBrokerCmd::SelfHostedBridge bridge) {
  const auto broker = brokers.active(cloud.base_url(), access_token);
  if (!broker) co_return std::nullopt;
  auto [sender, receiver] = OneShot<Result<void>>::make();
  bridge.reply.emplace(std::move(sender));
  if (!broker->send(SignalBrokerCmd{std::move(bridge)})) co_return std::nullopt;
  co_return co_await await_broker_reply(receiver, kSelfHostedBridgeBrokerWait);
}

asio::awaitable<Result<void>> bridge_on_own_connection(std::shared_ptr<net::NetCaches> net_caches,
                                                       const CloudClient& cloud, std::string access_token,
                                                       std::string controller_device_id,
                                                       pc::sig::EphemeralSelfHostedBridge bridge) {
  TRY_CO(auto own, co_await open_own_signal_connection(std::move(net_caches), cloud, std::move(access_token),
                                                       std::move(controller_device_id)));
  TRY_CO_VOID(co_await write_signal_message(own.stream, bridge_envelope(std::move(bridge))));
  co_await close_own_signal_connection(own.stream);
  co_return Result<void>{};
}

}  // namespace

std::string self_hosted_http_base(std::string_view ws_url) {
  std::string base = trimmed_without_trailing_slash(ws_url);
  if (const auto at = base.find("wss://"); at != std::string::npos) {
    base.replace(at, 6, "https://");
  } else if (const auto plain = base.find("ws://"); plain != std::string::npos) {
    base.replace(plain, 5, "http://");
  }
  return base;
}

std::string self_hosted_relay_url(std::string_view ws_url, std::string_view name) {
  return trimmed_without_trailing_slash(ws_url) + "/v1/relay/" + std::string(name);
}

std::string self_hosted_controller_url(std::string_view relay_url, std::string_view access_key) {
  return std::string(relay_url) + "?role=controller&token=" + proto::url::percent_encode(access_key);
}

std::string redact_self_hosted(std::string text, std::string_view ws_url, std::string_view access_key) {
  // Joins first (whole, query redacted), then the encoded and the plain key wherever else.
  const std::string encoded = proto::url::percent_encode(access_key);
  if (!encoded.empty()) {
    const std::string prefix = trimmed_without_trailing_slash(ws_url) + "/v1/relay/";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const auto key_at = text.find(encoded, at);
      const auto end = text.find_first_of(" \t\r\n\")", at);
      if (key_at == std::string::npos || (end != std::string::npos && key_at > end)) continue;
      const std::size_t stop = key_at + encoded.size();
      text.replace(at, stop - at, pc::redacted_url(std::string_view(text).substr(at, stop - at)));
    }
    net::replace_all(text, encoded, "***");
  }
  net::replace_all(text, trim_white_space(access_key), "***");
  return text;
}

bool SelfHostedKeyChecks::passed_recently(std::string_view http_base, std::string_view expected,
                                          SteadyTime now) const {
  std::shared_lock lock(mu_);
  return entry_ && entry_->http_base == http_base && entry_->expected == expected &&
         now - entry_->checked_at < kSelfHostedPubkeyCacheWindow;
}

void SelfHostedKeyChecks::record_pass(std::string http_base, std::string expected, SteadyTime now) {
  std::unique_lock lock(mu_);
  entry_ = Entry{std::move(http_base), std::move(expected), now};
}

asio::awaitable<Result<void>> verify_self_hosted_pubkey_if_pinned(SelfHostedKeyChecks& checks, const HttpClient& http,
                                                                  const pc::SelfHostedRelayNode& relay,
                                                                  SteadyTime now) {
  if (!relay.server_pubkey_hex) co_return Result<void>{};
  TRY_CO(const std::string key, pc::validate_self_hosted_access_key(key_view(relay.access_token)));
  const std::string expected = ascii_lower(trim_white_space(*relay.server_pubkey_hex));
  const std::string base = self_hosted_http_base(relay.ws_url);
  if (checks.passed_recently(base, expected, now)) co_return Result<void>{};
  auto observed = co_await fetch_self_hosted_relay_pubkey(http, base, key);
  if (!observed) co_return fail(redact_self_hosted(std::move(observed.error()), relay.ws_url, key));
  if (*observed != expected) {
    co_return fail("self-hosted relay public key mismatch (expected " + expected + ", got " + *observed + ")");
  }
  checks.record_pass(base, expected, now);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> verify_self_hosted_pubkey_if_pinned(SelfHostedKeyChecks& checks,
                                                                  CloudHttpClients& clients,
                                                                  const pc::SelfHostedRelayNode& relay) {
  if (!relay.server_pubkey_hex) co_return Result<void>{};
  TRY_CO(const auto http, clients.general());
  co_return co_await verify_self_hosted_pubkey_if_pinned(checks, *http, relay, std::chrono::steady_clock::now());
}

asio::awaitable<Result<void>> bridge_via_self_hosted_signal(const SignalBrokerRegistry& brokers,
                                                            std::shared_ptr<net::NetCaches> net_caches,
                                                            const CloudClient& cloud, const std::string& access_token,
                                                            const std::string& controller_device_id,
                                                            const std::string& target_device_id,
                                                            const std::string& session_id,
                                                            const std::string& relay_url,
                                                            const std::string& access_key) {
  if (auto answered = co_await bridge_through_broker(
          brokers, cloud, access_token,
          SignalBrokerCmd::SelfHostedBridge{target_device_id, session_id, relay_url, access_key, std::nullopt})) {
    co_return std::move(*answered);
  }
  auto sent = co_await with_timeout(
      bridge_on_own_connection(std::move(net_caches), cloud, access_token, controller_device_id,
                               pc::sig::EphemeralSelfHostedBridge{target_device_id, session_id, relay_url, access_key}),
      kOwnSignalConnectBound, std::string("signal bridge timed out"));
  if (!sent) co_return fail(redact_self_hosted(std::move(sent.error()), relay_url, access_key));
  co_return Result<void>{};
}

bool is_peer_code_room(std::string_view room) {
  return room.size() == 9 && std::ranges::all_of(room, [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> check_room_host(std::string_view room, std::string_view host_id) {
  if (!is_peer_code_room(room)) return {};
  const std::string code = pc::derive_peer_code(host_id);
  if (code == room) return {};
  return fail(std::string(kHostIdentityMismatchPrefix) + "the host in room " + std::string(room) + " states id " +
              std::string(host_id) + ", whose peer code is " + code);
}

asio::awaitable<Result<client::TrpProbeStage>> probe_self_hosted_room(client::ConnectRequest request,
                                                                      std::string room, std::string ws_url,
                                                                      std::string access_key) {
  auto probed = co_await client::TrpRemoteClient::connect_probe_via_relay_with_account(std::move(request),
                                                                                        kSelfHostedRelayKind);
  if (!probed) co_return fail(redact_self_hosted(std::move(probed.error()), ws_url, access_key));
  if (auto checked = check_room_host(room, probed->host_id()); !checked) {
    diag::record_diag(diag::DiagLevel::warn, kSelfHostedLog, "closed a host in a room it does not own: " + checked.error());
    client::TrpProbeStage::abort(std::move(*probed));
    co_return fail(std::move(checked.error()));
  }
  co_return std::move(*probed);
}

asio::awaitable<Result<std::shared_ptr<client::TrpRemoteClient>>> connect_self_hosted_room(
    client::ConnectRequest request, std::string_view ws_url, std::string_view room_id,
    std::optional<std::string> access_key) {
  TRY_CO(const std::string base, pc::normalize_private_node_ws_url(ws_url));
  const std::string room = pc::normalize_peer_code(room_id);
  if (room.empty()) co_return fail(std::string(kRoomEmpty));
  TRY_CO(const std::string key, pc::validate_self_hosted_access_key(key_view(access_key)));
  TRY_CO_VOID(require_tls_off_device(base));
  if (!request.account_user_id) request.account_user_id = pc::private_node_scope_id(key);
  request.address = self_hosted_controller_url(self_hosted_relay_url(base, room), key);
  TRY_CO(auto stage, co_await probe_self_hosted_room(std::move(request), room, base, key));
  auto finished = co_await client::TrpProbeStage::finish(std::move(stage));
  if (!finished) co_return fail(redact_self_hosted(std::move(finished.error()), base, key));
  co_return std::move(*finished);
}

}  // namespace tavo::remote::cloud

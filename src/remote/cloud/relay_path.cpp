#include "remote/cloud/relay_path.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "diag/diag_log.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_receipts.hpp"
#include "remote/cloud/relay_rtt.hpp"
#include "remote/cloud/relay_session.hpp"
#include "remote/cloud/self_hosted_path.hpp"
#include "remote/cloud/self_hosted_registry.hpp"
#include "remote/net/relay_meter.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;

constexpr std::string_view kRelayPathLog = "cloud.relay_path";
constexpr std::string_view kControllerRole = "controller";

constexpr std::array<std::string_view, 21> kTerminalMarkers = {
    "pin_or_token_required", "invalid_pin_or_token", "remote_control_disabled", "manual_rejected",
    "connection_cancelled",  "unauthorized",         "auth_required",           "rate_limited",
    "HOST_IDENTITY_MISMATCH", "cross-account",       "cross_account",           "安全码",
    "安全密码",              "连接密码",             "安全令牌",                "动态口令",
    "防爆破",                "保护锁定",             "被控端已拒绝",            "拒绝远控连接",
    "超时未确认",
};

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void warn(std::string_view message, std::string_view node_id, std::string_view error = {}) {
  std::string line(message);
  line += " node_id=";
  line += node_id;
  if (!error.empty()) {
    line += " error=";
    line += error;
  }
  diag::record_diag(diag::DiagLevel::warn, kRelayPathLog, line);
}

// The connect of one attempt: the node's id is the host id expected, the PIN a copy of
// the caller's (the connect wipes it once bound).
client::ConnectRequest relay_connect_request(const RelayPathInputs& in, std::string relay_url) {
  client::ConnectRequest r;
  r.controller = in.controller;
  r.address = std::move(relay_url);
  r.client_name = in.controller_device_name;
  r.client_platform = in.controller_os;
  if (in.security_pin) r.secret.emplace(*in.security_pin);
  r.account_user_id = in.account_user_id;
  r.lease = in.lease;
  r.expected_host_id = std::string(trim_white_space(in.target_device_id));
  r.timings = in.timings;
  return r;
}

// The first standby candidate the cloud offered that is not excluded.
std::optional<std::string> standby_choice(const pc::RelaySessionTicket& ticket, const std::vector<std::string>& excluded) {
  for (const auto& cert : ticket.standby_candidates.entries) {
    if (std::ranges::find(excluded, cert.node_id) == excluded.end()) return cert.node_id;
  }
  return std::nullopt;
}

}  // namespace

ProbeStageAbortGuard& ProbeStageAbortGuard::operator=(ProbeStageAbortGuard&& other) noexcept {
  if (this != &other) {
    if (stage_) client::TrpProbeStage::abort(std::move(*stage_));
    stage_ = std::move(other.stage_);
    other.stage_.reset();
  }
  return *this;
}

ProbeStageAbortGuard::~ProbeStageAbortGuard() {
  if (stage_) client::TrpProbeStage::abort(std::move(*stage_));
}

std::string ProbeStageAbortGuard::host_id() const { return stage_ ? stage_->host_id() : std::string(); }

std::uint32_t ProbeStageAbortGuard::handshake_rtt_ms() const { return stage_ ? stage_->handshake_rtt_ms() : 0; }

client::TrpProbeStage ProbeStageAbortGuard::take() {
  if (!stage_) {
    diag::record_diag(diag::DiagLevel::error, kRelayPathLog, "probe stage guard already taken");
    std::abort();
  }
  client::TrpProbeStage out = std::move(*stage_);
  stage_.reset();
  return out;
}

bool is_terminal_host_auth_error(std::string_view text) {
  return std::ranges::any_of(kTerminalMarkers, [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

asio::awaitable<Result<RelayPathWin>> connect_via_self_hosted_relay_path(const RelayPathInputs& in,
                                                                         const pc::SelfHostedRelayNode& relay) {
  if (!in.caches) co_return fail(std::string(kNoCloudCaches));
  TRY_CO(const std::string key, pc::validate_self_hosted_access_key(
                                    relay.access_token ? std::optional<std::string_view>(*relay.access_token)
                                                       : std::nullopt));
  TRY_CO_VOID(require_tls_off_device(relay.ws_url));
  TRY_CO_VOID(co_await verify_self_hosted_pubkey_if_pinned(in.caches->self_hosted_key_checks, in.caches->http_clients, relay));

  // The meeting: a fresh session the account cloud tells the host about, else the host's
  // standing room, named by its peer code.
  const std::string target(trim_white_space(in.target_device_id));
  std::string room;
  std::string relay_url;
  std::optional<std::string> account_user_id = in.account_user_id;
  if (in.cloud_client && non_blank(in.access_token)) {
    const std::string session_id = uuid_hyphenated(random_uuid_v4());
    relay_url = self_hosted_relay_url(relay.ws_url, session_id);
    auto bridged =
        co_await bridge_via_self_hosted_signal(in.caches->signal_brokers, in.caches->net, *in.cloud_client, *in.access_token,
                                               in.controller_device_id, in.target_device_id, session_id, relay_url, key);
    // The host may come all the same (the agent wrote the message before failing): the
    // connect below decides.
    if (!bridged) {
      diag::record_diag(diag::DiagLevel::warn, kRelayPathLog, "self-hosted bridge signal failed error=" + bridged.error());
    }
  } else {
    room = pc::derive_peer_code(target);
    relay_url = self_hosted_relay_url(relay.ws_url, room);
    if (!account_user_id) account_user_id = pc::private_node_scope_id(key);
  }
  client::ConnectRequest request = relay_connect_request(in, self_hosted_controller_url(relay_url, key));
  request.account_user_id = std::move(account_user_id);
  auto probed = co_await probe_self_hosted_room(std::move(request), std::move(room), relay.ws_url, key);
  if (!probed) co_return fail(std::move(probed.error()));
  co_return RelayPathWin{ProbeStageAbortGuard(std::move(*probed)), pc::TransportPathKind::SelfHostedRelay};
}

asio::awaitable<std::vector<pc::RelayNodeRttProbe>> official_relay_rtts_for_session(
    std::shared_ptr<CloudCaches> caches, const CloudClient& cloud, const std::string& access_token) {
  if (!caches) co_return std::vector<pc::RelayNodeRttProbe>{};
  auto table = peek_or_warm_official_relay_rtts(caches, cloud, access_token);
  if (!table.empty()) co_return table;
  co_return co_await probe_official_relay_rtts_fast(*caches, cloud, access_token);
}

asio::awaitable<Result<RelayPathWin>> connect_via_relay_paths_probe(RelayPathInputs in) {
  const std::string_view me = trim_white_space(in.controller_device_id);
  if (!in.caches) co_return fail(std::string(kNoCloudCaches));
  if (!me.empty() && me == trim_white_space(in.target_device_id)) co_return fail(std::string(kSelfConnectionForbidden));
  const bool cloud_session = in.cloud_client && non_blank(in.access_token);

  if (in.self_hosted_relay) {
    auto won = co_await connect_via_self_hosted_relay_path(in, *in.self_hosted_relay);
    if (won) co_return won;
    if (!cloud_session || is_terminal_host_auth_error(won.error())) co_return fail(std::move(won.error()));
    diag::record_diag(diag::DiagLevel::warn, kRelayPathLog,
                      "self-hosted relay unavailable; falling back to Official Relay error=" + won.error());
  }
  if (!cloud_session) co_return fail(std::string(kNoRelayRoute));

  const CloudClient& cloud = *in.cloud_client;
  const std::string& token = *in.access_token;
  const std::optional<std::string> preferred = non_blank(in.preferred_relay_node_id);
  int limit = 1;
  std::vector<pc::RelayNodeRttProbe> rtts;
  if (!preferred) {
    limit = kOfficialRelayAttempts;
    rtts = co_await official_relay_rtts_for_session(in.caches, cloud, token);
  }

  std::vector<std::string> excluded;
  std::optional<std::string> standby;
  std::string last_error;
  for (int attempt = 0; attempt < limit; ++attempt) {
    RelaySessionAsk ask;
    ask.target_device_id = in.target_device_id;
    ask.controller_device_id = in.controller_device_id;
    ask.controller_device_name = in.controller_device_name;
    ask.controller_os = in.controller_os;
    ask.preferred_relay_node_id = preferred ? preferred : standby;
    ask.node_rtts = rtts;
    ask.exclude_node_ids = excluded;
    auto ticket = co_await open_relay_session_smart_with_controller(cloud, token, std::move(ask));
    if (!ticket) co_return fail(std::move(ticket.error()));

    standby = standby_choice(*ticket, excluded);
    if (!ticket->standby_candidates.entries.empty()) {
      cache_standby_official_relay_candidates(in.caches, cloud.base_url(), ticket->standby_candidates.entries);
    }

    if (auto refused = refuse_unsafe_relay_ticket(*in.caches->net, cloud.base_url(), *ticket)) {
      last_error = std::move(*refused);
      if (!ticket->relay_node_id) co_return fail(std::move(last_error));
      warn(last_error == kBlockedRelayTarget ? "blocked internal SSRF relay target; failing over to next candidate"
                                             : "relay URL is not wss; failing over to next candidate",
           *ticket->relay_node_id);
      excluded.push_back(*ticket->relay_node_id);
      continue;
    }

    // The meter counts the attempt's traffic; the guard removes it unless the attempt wins
    // (a failure, and a drop of this whole call while the connect waits).
    const auto meter = in.caches->net->relay_meters.get_or_create(ticket->session_id, kControllerRole);
    RelayMeterDropGuard meter_guard(in.caches->net, ticket->session_id, std::string(kControllerRole));
    auto probed = co_await client::TrpRemoteClient::connect_probe_via_relay_with_account(
        relay_connect_request(in, pc::RelaySessionTicket::controller_ws_url(*ticket)), kOfficialRelayKind);
    if (probed) {
      meter_guard.disarm();
      spawn_controller_relay_receipt_reporter(in.caches->net, cloud, token, ticket->session_id, meter);
      co_return RelayPathWin{ProbeStageAbortGuard(std::move(*probed)), pc::TransportPathKind::OfficialRelay};
    }
    std::string error = redact_ticket_urls(std::move(probed.error()), *ticket);
    if (is_terminal_host_auth_error(error)) co_return fail(std::move(error));
    last_error = std::move(error);
    if (!ticket->relay_node_id) co_return fail(std::move(last_error));
    warn("official relay node connect failed; failing over to next candidate", *ticket->relay_node_id, last_error);
    excluded.push_back(*ticket->relay_node_id);
  }
  co_return fail(std::move(last_error));
}

}  // namespace tavo::remote::cloud

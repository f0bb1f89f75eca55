#include "remote/cloud/mesh_api.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/official_relay_certs.hpp"
#include "remote/cloud/relay_admission.hpp"
#include "remote/cloud/relay_session.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using namespace std::chrono_literals;

constexpr auto kSelfHostedPeersBound = 5000ms;
constexpr auto kSelfHostedCheckBound = 4000ms;
constexpr auto kAnnounceBound = 6000ms;
constexpr auto kRelayKeyCheckBound = 2500ms;
constexpr auto kProfileFetchBound = 5000ms;
constexpr int kRelaySessionAttempts = 3;
constexpr auto kRelaySessionPause = 750ms;

constexpr std::string_view kHostingDisabled =
    "target_hosting_disabled: 目标被控设备尚未开启「允许本机被控」，请在被控设备的安全中心开启被控开关后重试";
constexpr std::string_view kOfflineSignaling =
    "target_offline_signaling: 目标被控设备当前未连接云端信令网关（可能已休眠、断网或退出客户端），请确认被控端在线后重试";

/// `send` on `http`, the whole exchange bounded by `limit`.
asio::awaitable<HttpResult> send_within(const HttpClient& http, HttpRequest request, std::chrono::milliseconds limit) {
  co_return co_await with_timeout(http.send(std::move(request)), limit,
                                  HttpError{HttpErrorKind::timeout, "timed out after " + std::to_string(limit.count()) + " ms"});
}

/// A reader's result as the call's decode error.
template <class T>
Result<T> decoded(Result<T> read, std::string_view url) {
  if (!read) return fail(decode_error_text(url, read.error()));
  return read;
}

/// The self-hosted relay request: the key only in its header.
HttpRequest relay_request(std::string method, std::string url, const std::optional<std::string>& key,
                          std::optional<std::string> json_body) {
  HttpRequest r = make_request(std::move(method), std::move(url), {}, std::move(json_body));
  if (key) r.headers.push_back(HttpHeader{std::string(kRelayKeyHeader), *key, true});
  return r;
}

std::string trimmed_base(std::string_view url) { return std::string(trim_cloud_base(url)); }

std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const auto t = trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::uint32_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<long long>(ms, static_cast<long long>(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

std::string decode_error_text(std::string_view url, std::string_view reader_error) {
  return decode_error_text(url) + ": " + std::string(reader_error);
}

asio::awaitable<Result<pc::MeshNodeList>> list_nodes(const CloudClient& cloud, std::string access_token) {
  const std::string url = cloud.url("/v1/mesh/nodes");
  auto r = co_await cloud.send_resilient([&](const HttpClient&) {
    HttpRequest req = bearer_get_request(url, access_token);
    req.max_body = kNodeListMaxReplyBody;
    return req;
  });
  if (!r) co_return fail("list mesh nodes failed: " + r.error().message);
  if (!r->is_success()) {
    co_return fail("list mesh nodes rejected (" + status_with_reason(r->status) + "): " + r->body);
  }
  auto list = decoded(pc::read_mesh_node_list_reply(r->body), url);
  if (!list) co_return fail("invalid mesh node list: " + list.error());
  co_return std::move(*list);
}

asio::awaitable<Result<pc::CloudPolicyRefreshResponse>> refresh_policy(const CloudClient& cloud,
                                                                        std::string access_token,
                                                                        std::string device_id) {
  const std::string url = cloud.url("/v1/mesh/policy?device_id=" + proto::url::percent_encode(device_id));
  auto r = co_await cloud.send_resilient([&](const HttpClient&) { return bearer_get_request(url, access_token); });
  if (!r) co_return fail("cloud policy refresh failed: " + r.error().message);
  if (!r->is_success()) {
    co_return fail("cloud policy refresh rejected (" + status_with_reason(r->status) + "): " + r->body);
  }
  auto policy = decoded(pc::read_cloud_reply<pc::CloudPolicyRefreshResponse>(r->body), url);
  if (!policy) co_return fail("invalid cloud policy JSON: " + policy.error());
  co_return std::move(*policy);
}

asio::awaitable<Result<std::vector<pc::OfficialRelayNodeCert>>> list_official_relay_nodes_with(
    const CloudClient& cloud, std::string access_token, std::optional<std::string> authority_pubkey_hex,
    std::uint64_t now_ms) {
  const std::string url = cloud.url("/v1/mesh/relay/nodes");
  auto r = co_await cloud.send_resilient([&](const HttpClient&) { return bearer_get_request(url, access_token); });
  if (!r) co_return fail("list official relay nodes failed: " + r.error().message);
  if (!r->is_success()) co_return fail("list official relay nodes status " + status_with_reason(r->status));
  auto body = decoded(pc::read_cloud_reply<pc::RelayNodesBody>(r->body), url);
  if (!body) co_return fail("invalid official relay list: " + body.error());
  std::vector<pc::OfficialRelayNodeCert> kept;
  if (!authority_pubkey_hex) co_return kept;
  // The key the reply carries is never taken: a reply naming another key than the
  // configured one is refused whole, so none of its certificates reaches a cache.
  TRY_CO_VOID(check_cloud_sent_authority_key(cloud.base_url(), *authority_pubkey_hex, body->authority_pubkey_hex));
  for (auto& cert : body->nodes.entries) {
    if (pc::OfficialRelayNodeCert::verify_with_authority_pubkey(cert, *authority_pubkey_hex, now_ms)) {
      kept.push_back(std::move(cert));
    }
  }
  co_return kept;
}

asio::awaitable<Result<std::vector<pc::OfficialRelayNodeCert>>> list_official_relay_nodes(OfficialRelayCache& cache,
                                                                                         const CloudClient& cloud,
                                                                                         std::string access_token) {
  auto listed = co_await list_official_relay_nodes_with(cloud, std::move(access_token),
                                                       configured_authority_key_for(cloud.base_url()), now_epoch_ms());
  // What verified is what relay opens from this cloud may be admitted on.
  if (listed) cache.store(cloud.base_url(), *listed);
  co_return listed;
}

asio::awaitable<Result<pc::MeshNodeSummary>> register_mesh_device_http(const CloudClient& cloud,
                                                                        std::string access_token,
                                                                        pc::MeshDeviceRegistration registration) {
  const std::string url = cloud.url("/v1/mesh/devices/register");
  auto r = co_await cloud.general_http().send(
      bearer_json_post_request(url, access_token, pc::write_mesh_device_registration(registration)));
  if (!r) co_return fail("register mesh device failed: " + r.error().message);
  if (!r->is_success()) co_return fail(CloudClient::extract_err_message(r->status, r->body));
  auto node = decoded(pc::read_mesh_node_reply(r->body), url);
  if (!node) co_return fail("invalid mesh summary JSON: " + node.error());
  co_return std::move(*node);
}

asio::awaitable<std::expected<pc::MeshNodeSummary, PeerResolveError>> resolve_mesh_peer(
    const CloudClient& cloud, std::string access_token, std::string peer_code) {
  using enum PeerResolveFailure;
  const auto failed = [](PeerResolveFailure kind, std::string text) {
    return std::unexpected(PeerResolveError{kind, std::move(text)});
  };
  const std::string url = cloud.url("/v1/mesh/peers/resolve");
  std::string body = "{\"peer_code\":";
  json::append_json_string(body, trim_white_space(peer_code));
  body += "}";
  auto r = co_await cloud.send_resilient(
      [&](const HttpClient&) { return bearer_json_post_request(url, access_token, body); });
  if (!r) co_return failed(unreachable, "resolve peer failed: " + r.error().message);
  if (!r->is_success()) {
    const unsigned s = r->status;
    const PeerResolveFailure kind = s == 404                         ? not_found
                                    : s == 401 || s == 403           ? credentials
                                    : s == 408 || s == 429 || s >= 500 ? unavailable
                                                                     : refused;
    co_return failed(kind, CloudClient::extract_err_message(s, r->body));
  }
  auto node = decoded(pc::read_mesh_node_reply(r->body), url);
  if (!node) co_return failed(bad_reply, "invalid peer summary JSON: " + node.error());
  co_return std::move(*node);
}

pc::RelaySessionRequest relay_session_request(const RelaySessionAsk& ask) {
  pc::RelaySessionRequest r;
  r.target_device_id = ask.target_device_id;
  r.controller_device_id = trimmed_text(ask.controller_device_id);
  r.controller_device_name = trimmed_text(ask.controller_device_name);
  r.controller_os = trimmed_text(ask.controller_os);
  r.preferred_relay_node_id = ask.preferred_relay_node_id;
  r.node_rtts = ask.node_rtts;
  r.exclude_node_ids = ask.exclude_node_ids;
  r.official_only = prefer_official_relay_only();
  r.require_wss = false;
  return r;
}

asio::awaitable<Result<pc::RelaySessionTicket>> open_relay_session_smart_with_controller(const CloudClient& cloud,
                                                                                        std::string access_token,
                                                                                        RelaySessionAsk ask,
                                                                                        RetryWait wait) {
  const std::string url = cloud.url("/v1/mesh/relay/session");
  const std::string body = pc::write_cloud_json(relay_session_request(ask));
  for (int attempt = 0;; ++attempt) {
    auto r = co_await cloud.send_resilient(
        [&](const HttpClient&) { return bearer_json_post_request(url, access_token, body); });
    if (!r) co_return fail("open relay session failed: " + r.error().message);
    if (r->status == 503 && attempt + 1 < kRelaySessionAttempts) {
      const auto pause = kRelaySessionPause * (attempt + 1);
      if (wait) {
        co_await wait(pause);
      } else {
        co_await sleep_for(pause);
      }
      continue;
    }
    if (!r->is_success()) {
      const std::string m = CloudClient::extract_err_message(r->status, r->body);
      if (m.find("target_hosting_disabled") != std::string::npos) co_return fail(std::string(kHostingDisabled));
      if (m.find("not currently connected to signaling gateway") != std::string::npos) {
        co_return fail(std::string(kOfflineSignaling));
      }
      co_return fail("open relay session rejected (" + status_with_reason(r->status) + "): " + m);
    }
    auto ticket = decoded(pc::read_cloud_reply<pc::RelaySessionTicket>(r->body), url);
    if (!ticket) co_return fail("invalid relay session ticket: " + ticket.error());
    co_return std::move(*ticket);
  }
}

asio::awaitable<Result<void>> report_relay_traffic_receipt(const CloudClient& cloud, std::string access_token,
                                                           pc::RelayTrafficReceiptRequest receipt) {
  const std::string url = cloud.url("/v1/relay/client-receipt");
  const std::string body = pc::write_cloud_json(receipt);
  auto r = co_await cloud.send_resilient(
      [&](const HttpClient&) { return bearer_json_post_request(url, access_token, body); });
  if (!r) co_return fail("report relay traffic receipt failed: " + r.error().message);
  if (!r->is_success()) co_return fail(CloudClient::extract_err_message(r->status, r->body));
  co_return Result<void>{};
}

std::string session_telemetry_json(const SessionTelemetry& t) {
  std::string out = "{";
  const auto text = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ",";
    json::append_json_string(out, key);
    out += ":";
    json::append_json_string(out, value);
  };
  text("controllerDeviceId", t.controller_device_id);
  text("controllerDeviceName", t.controller_device_name);
  text("controllerOs", t.controller_os);
  out += ",\"durationSecs\":" + std::to_string(t.duration_secs);
  text("event", t.event);
  text("peerKind", t.peer_kind);
  text("sessionId", t.session_id);
  text("targetDeviceId", t.target_device_id);
  out += "}";
  return out;
}

asio::awaitable<void> post_session_telemetry(const HttpClient& http, std::string base_url, std::string access_token,
                                             SessionTelemetry telemetry) {
  (void)co_await http.send(bearer_json_post_request(trimmed_base(base_url) + "/v1/mesh/session-log", access_token,
                                                    session_telemetry_json(telemetry)));
}

// ---- Self-hosted relays ----------------------------------------------------------------

namespace {

/// The peer-list request of the list and of the connection test.
struct PeersAsk {
  std::string url;
  std::string key;
};

Result<PeersAsk> peers_ask(std::string_view relay_ws_url, const std::optional<std::string>& access_key) {
  TRY(auto key, pc::validate_self_hosted_access_key(access_key ? std::optional<std::string_view>(*access_key)
                                                                : std::nullopt));
  return PeersAsk{pc::ws_to_http_base(relay_ws_url) + "/v1/self-hosted/peers", std::move(key)};
}

}  // namespace

asio::awaitable<Result<pc::SelfHostedPeerEntries>> list_private_node_peers(const HttpClient& http,
                                                                            std::string relay_ws_url,
                                                                            std::optional<std::string> access_key) {
  TRY_CO(const auto ask, peers_ask(relay_ws_url, access_key));
  auto r = co_await send_within(http, relay_request("GET", ask.url, ask.key, std::nullopt), kSelfHostedPeersBound);
  if (!r) co_return fail("private node peer list failed: " + r.error().message);
  if (r->status == 401) co_return fail(std::string(kSelfHostedKeyRefused));
  if (!r->is_success()) co_return fail(CloudClient::extract_err_message(r->status, r->body));
  auto peers = decoded(pc::read_self_hosted_peer_entries_reply(r->body), ask.url);
  if (!peers) co_return fail("invalid self-hosted peers payload: " + peers.error());
  co_return std::move(*peers);
}

asio::awaitable<Result<void>> test_private_node_connection(const HttpClient& http, std::string relay_ws_url,
                                                           std::optional<std::string> access_key) {
  TRY_CO(const auto ask, peers_ask(relay_ws_url, access_key));
  auto r = co_await send_within(http, relay_request("GET", ask.url, ask.key, std::nullopt), kSelfHostedCheckBound);
  if (!r) co_return fail("无法连接自建私有节点 (" + url_for_log(relay_ws_url) + "): " + r.error().message);
  if (r->status == 401) co_return fail(std::string(kSelfHostedKeyRefused));
  if (r->status == 429) co_return fail(std::string(kSelfHostedRateLimited));
  if (!r->is_success()) co_return fail(CloudClient::extract_err_message(r->status, r->body));
  co_return Result<void>{};
}

asio::awaitable<void> announce_self_hosted_peer(const HttpClient& http, std::string relay_ws_url,
                                                std::optional<std::string> access_key,
                                                pc::SelfHostedPeerAnnounce announce) {
  const std::string url = pc::ws_to_http_base(relay_ws_url) + "/v1/self-hosted/announce";
  (void)co_await send_within(http, relay_request("POST", url, access_key, pc::write_cloud_json(announce)),
                             kAnnounceBound);
}

asio::awaitable<Result<std::string>> fetch_self_hosted_relay_pubkey(const HttpClient& http,
                                                                    std::string relay_http_base,
                                                                    std::optional<std::string> access_key) {
  const std::string url = trimmed_base(relay_http_base) + "/v1/rendezvous/whoami";
  std::optional<std::string> key;
  if (access_key && !trim_white_space(*access_key).empty()) key = std::string(trim_white_space(*access_key));
  auto r = co_await send_within(http, relay_request("GET", url, key, std::nullopt), kRelayKeyCheckBound);
  if (!r) co_return fail("self-hosted relay pubkey check failed: " + r.error().message);
  if (!r->is_success()) co_return fail("self-hosted relay pubkey check failed: HTTP " + status_with_reason(r->status));
  boost::system::error_code ec;
  const auto value = boost::json::parse(boost::json::string_view(r->body.data(), r->body.size()), ec);
  if (ec) co_return fail(decode_error_text(url, ec.message()));
  std::string found;
  if (value.is_object()) {
    for (const char* name : {"node_pubkey_hex", "server_pubkey_hex"}) {
      const auto* field = value.get_object().if_contains(name);
      if (field != nullptr && field->is_string()) {
        found = std::string(field->get_string().data(), field->get_string().size());
        break;
      }
    }
  }
  co_return net::ascii_lower(trim_white_space(found));
}

asio::awaitable<std::optional<std::uint32_t>> measure_relay_rtt_ms(const HttpClient& http, std::string relay_url,
                                                                   std::chrono::milliseconds bound) {
  std::string base = trimmed_base(relay_url);
  if (base.starts_with("wss://")) {
    base = "https://" + base.substr(6);
  } else if (base.starts_with("ws://")) {
    base = "http://" + base.substr(5);
  } else if (!base.starts_with("https://") && !base.starts_with("http://")) {
    base = "http://" + base;
  }
  auto start = std::chrono::steady_clock::now();
  auto ping = co_await send_within(http, get_request(base + "/v1/diag/ping?ts=" + std::to_string(now_epoch_ms())),
                                   bound);
  if (!ping) co_return std::nullopt;
  if (ping->status == 404) {
    start = std::chrono::steady_clock::now();
    auto health = co_await send_within(http, get_request(base + "/healthz"), bound);
    if (!health || !health->is_success()) co_return std::nullopt;
    co_return whole_ms(std::chrono::steady_clock::now() - start);
  }
  if (!ping->is_success()) co_return std::nullopt;
  co_return whole_ms(std::chrono::steady_clock::now() - start);
}

// ---- The network profile -----------------------------------------------------------

net_profile::ProfileGet profile_get_on(HttpClientHandle http, std::chrono::milliseconds limit) {
  return [http = std::move(http), limit](std::string url, std::vector<std::pair<std::string, std::string>> headers)
             -> asio::awaitable<Result<net_profile::HttpReply>> {
    HttpRequest request = get_request(std::move(url));
    request.max_body = net_profile::kMaxProfileBody;
    for (auto& [name, value] : headers) request.headers.push_back(HttpHeader{std::move(name), std::move(value), false});
    auto r = co_await send_within(*http, std::move(request), limit);
    if (!r) co_return fail(r.error().message);
    co_return net_profile::HttpReply{r->status, std::move(r->body)};
  };
}

asio::awaitable<Result<proto::records::DynamicNetworkProfile>> refresh_network_profile_from_cloud(
    bool direct, std::string base_url) {
  if (trim_white_space(base_url).empty()) co_return fail("empty cloud base URL");
  auto settings = cloud_http_client_settings(direct);
  settings.attempt_bound = kProfileFetchBound;
  TRY_CO(auto http, HttpClient::build(std::move(settings)));
  co_return co_await net_profile::refresh_network_profile_with(net_profile::active_net_profile_store(),
                                                               std::move(base_url),
                                                               profile_get_on(std::move(http), kProfileFetchBound));
}

}  // namespace tavo::remote::cloud

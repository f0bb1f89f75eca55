/*
 * Runs the app's web sign-in as a ticket flow whose state lives in the single slot
 * `state.app_sso`. Starting resolves the cloud and its control centre, makes a secret, sends only
 * its hash, checks the addresses in the reply, opens the page and then fills the slot. Polling
 * copies the flow's data out of the slot, sends the secret to the control centre and, on approval,
 * checks the lease before handing the login to the activation callback. A start has to come first,
 * since polling an empty slot just answers "cancelled". Failed steps leave the coroutine early
 * through the TRY_CO macros.
 */
#include "app/app_sso/app_sso.hpp"

#include <algorithm>
#include <array>
#include <shared_mutex>
#include <span>
#include <utility>

#include <boost/url/parse.hpp>

#include "app/app_sso/app_sso_api.hpp"
#include "app/base/device_name.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "proto/cloud/hex_digest.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/cloud/lease_check.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::app {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
namespace rc = remote::cloud;

constexpr std::string_view kProduct = "tavo-remote";

using remote::e2ee::WipedText;

/// The official remote-control centre: the configured one, else the product's built-in.
std::string official_control_centre() {
  // Kept in a local because `configured` is only a view into its text.
  const auto trust = rc::cloud_trust_settings();
  const std::string_view configured = rc::trim_cloud_base(trust.official_rc_centre_url);
  if (!configured.empty()) return std::string(configured);
  return pc::resolve_control_center_origin_for_product(kProduct, std::nullopt);
}

// Both sides are normalized before comparing, so two spellings that normalize alike count as the
// same cloud. One match with an official address is enough to choose the official centre;
// otherwise the centre is derived from the mesh URL itself.
std::string control_origin_for(std::string_view mesh_url) {
  const auto trust = rc::cloud_trust_settings();
  const std::string mesh = rc::normalize_cloud_base(mesh_url);
  for (const std::string* official : {&trust.official_api_url, &trust.official_cloud_url,
                                      &trust.official_rc_centre_url, &trust.control_centre_origin}) {
    // A setting left empty is skipped, so it can never match.
    if (!official->empty() && rc::normalize_cloud_base(*official) == mesh) return official_control_centre();
  }
  return pc::resolve_control_center_origin_for_product(kProduct, mesh_url);
}

/// "scheme://host[:port]" of an absolute URL, lower-cased, the scheme's default port left
/// out; none for a URL that does not parse, has no host, or carries user information.
std::optional<std::string> origin_of(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  // User information is refused because text before an "@" can make a URL look as if it led to
  // another host.
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return std::nullopt;
  const std::string scheme = remote::net::ascii_lower(parsed->scheme());
  const std::string host = remote::net::ascii_lower(parsed->encoded_host_address());
  if (host.empty()) return std::nullopt;
  std::string origin = scheme + "://" + host;
  const std::string_view port = parsed->port();
  // Dropping the default port makes equal origins compare equal as text: https with port 443 and
  // https with no port give the same string, while https with port 8443 keeps its port.
  const bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!port.empty() && !default_port) origin += ":" + std::string(port);
  return origin;
}

/// The page must be https and served by the control centre or the cloud itself.
bool authorize_url_allowed(std::string_view authorize_url, const MeshAndControlUrls& urls) {
  const auto origin = origin_of(authorize_url);
  if (!origin || !origin->starts_with("https://")) return false;
  // `origin` holds a value here, so a configured URL that does not parse gives an empty optional
  // and cannot match.
  return origin == origin_of(urls.control_origin) || origin == origin_of(urls.mesh_url);
}

// Turns 32 random bytes into 64 hex characters. The raw bytes are wiped before the error check, so
// that both the success and the failure path clear them.
Result<std::string> make_code_verifier() {
  std::array<std::uint8_t, 32> bytes{};
  auto filled = random_bytes(bytes);
  std::string verifier = filled ? hex_encode(std::span<const std::uint8_t>(bytes)) : std::string();
  secure_zero(bytes);
  if (!filled) return fail(std::move(filled.error()));
  return verifier;
}

AppSsoChallengeView base_view(std::string ticket_id) {
  AppSsoChallengeView v;
  v.ticket_id = std::move(ticket_id);
  return v;
}

}  // namespace

std::string app_sso_code_challenge(std::string_view code_verifier) { return pc::sha256_hex_str(code_verifier); }

MeshAndControlUrls resolve_mesh_and_control_urls(RemoteAppState& state, std::optional<std::string_view> cloud_url) {
  std::string mesh;
  if (cloud_url) mesh = rc::trim_cloud_base(*cloud_url);
  // A given URL that is blank after trimming counts as none, so the account's stored cloud is
  // tried next.
  if (mesh.empty()) {
    if (const auto stored = state.account.view().cloud_url) mesh = rc::trim_cloud_base(*stored);
  }
  if (!mesh.empty()) {
    // Worked out before the return, because the return moves `mesh` away.
    std::string control = control_origin_for(mesh);
    return {std::move(mesh), std::move(control)};
  }
  return {std::string(rc::trim_cloud_base(rc::cloud_trust_settings().official_api_url)), official_control_centre()};
}

asio::awaitable<Result<AppSsoChallengeView>> start_app_sso_flow(LinkOpener open_link, RemoteAppState& state,
                                                                std::optional<std::string> provider_hint,
                                                                std::optional<std::string> cloud_url) {
  // A new start ends the flow before it, even when the start then fails.
  state.app_sso.withdraw();

  const MeshAndControlUrls urls =
      resolve_mesh_and_control_urls(state, cloud_url ? std::optional<std::string_view>(*cloud_url) : std::nullopt);
  TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, urls.mesh_url));
  TRY_CO(std::string made, make_code_verifier());
  WipedText verifier(std::move(made));

  pc::CloudAppSsoStartRequest request;
  request.product = kProduct;
  // Only the hash leaves the device now; the verifier itself is first sent with a poll, which ties
  // the poll to whoever started the ticket.
  request.code_challenge_sha256 = app_sso_code_challenge(verifier.text);
  request.device_id = state.device_id;
  request.device_name = detect_local_device_name();
  request.os_platform = "ios";
  request.node_kind = proto::records::RemoteNodeKind::AndroidDevice;
  request.apk_flavor = proto::records::AndroidApkFlavor::Full;
  request.public_key_hex = state.host_public_key_hex;
  if (provider_hint) {
    const std::string_view hint = trim_white_space(*provider_hint);
    // A blank hint is left out of the request, as if none had been given.
    if (!hint.empty()) request.provider_hint = std::string(hint);
  }
  TRY_CO(auto reply, co_await app_sso_start(cloud, request));

  // Polls carry the verifier to the control origin, and the page takes the user's
  // password: neither goes anywhere the cloud alone chooses.
  if (rc::normalize_cloud_base(reply.control_origin) != rc::normalize_cloud_base(urls.control_origin))
    co_return fail("app_sso_start: unexpected control origin");
  if (!authorize_url_allowed(reply.authorize_url, urls)) co_return fail("app_sso_start: unexpected authorize URL");
  if (!open_link) co_return fail("app_sso_start: no link opener");
  // The last step that can fail before the slot is filled: if the page does not open, the new
  // ticket is never stored and cannot be polled.
  TRY_CO_VOID(open_link(reply.authorize_url));

  // The view copies from the reply first, because filling the flow below moves the same strings
  // out of it.
  AppSsoChallengeView view = base_view(reply.ticket_id);
  view.verification_code = reply.verification_code;
  view.authorize_url = reply.authorize_url;
  view.control_origin = reply.control_origin;
  view.expires_at_ms = reply.expires_at_ms;
  view.status = "pending";
  view.oauth_providers = reply.oauth_providers;

  ActiveAppSsoFlow flow;
  flow.ticket_id = std::move(reply.ticket_id);
  flow.verification_code = std::move(reply.verification_code);
  flow.authorize_url = std::move(reply.authorize_url);
  flow.control_origin = std::move(reply.control_origin);
  flow.mesh_url = urls.mesh_url;
  flow.code_verifier = std::move(verifier.text);
  flow.oauth_providers = std::move(reply.oauth_providers);
  flow.expires_at_ms = reply.expires_at_ms;
  state.app_sso.install(std::move(flow));  // what another start stored meanwhile goes
  co_return view;
}

asio::awaitable<Result<AppSsoChallengeView>> poll_app_sso_flow(AppSsoActivation activate, RemoteAppState& state,
                                                               std::string ticket_id) {
  const std::uint64_t now = rc::now_epoch_ms();
  AppSsoChallengeView view = base_view(ticket_id);
  std::string mesh_url;
  WipedText verifier;
  // Copies out what the request needs, so the flow may be replaced while the poll is under way.
  // The callback's result says whether the flow stays: false drops it.
  state.app_sso.visit([&](const ActiveAppSsoFlow* flow) {
    if (!flow) {
      view.status = "cancelled";
      return true;
    }
    view.verification_code = flow->verification_code;
    view.authorize_url = flow->authorize_url;
    view.control_origin = flow->control_origin;
    view.expires_at_ms = flow->expires_at_ms;
    // The end time itself already counts as expired: with an expiry of 1000, a poll at 999 goes on
    // and one at 1000 does not.
    const bool expired = now >= flow->expires_at_ms;
    if (trim_white_space(ticket_id) != flow->ticket_id || expired) {
      view.status = "expired";
      // A foreign ticket must not end the current flow, so only a flow past its time gives false
      // here.
      return !expired;
    }
    view.oauth_providers = flow->oauth_providers;
    mesh_url = flow->mesh_url;
    verifier.text = flow->code_verifier;
    return true;
  });
  if (view.status == "cancelled") co_return view;
  if (view.status == "expired") co_return view;

  const std::string polled_ticket(trim_white_space(ticket_id));
  TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, view.control_origin));
  pc::CloudAppSsoPollRequest request{std::move(verifier.text), state.device_id};
  // A moved-from string has unspecified contents, so it is wiped as well.
  remote::e2ee::zeroize_string(verifier.text);
  auto polled = co_await app_sso_poll(cloud, polled_ticket, request);
  // Wiped before the result is looked at, so a failed poll clears the secret too.
  remote::e2ee::zeroize_string(request.code_verifier);
  if (!polled) co_return fail(std::move(polled.error()));
  pc::CloudAppSsoPollResponse& reply = *polled;

  // "approved" without a login matches neither branch: the flow stays and the view reports the
  // status with no session.
  if (reply.status == "approved" && reply.login) {
    (void)state.app_sso.withdraw_if(polled_ticket);
    // The login becomes this device's account only with a lease that is this device's.
    TRY_CO_VOID(rc::check_own_lease(reply.login->lease, mesh_url,
                                    rc::OwnDevice{state.device_id, state.host_public_key_hex}, rc::now_epoch_ms()));
    if (!activate) co_return fail("app_sso_poll: no session activation");
    // Bounds what the cloud may ask for: 0 becomes 5, 60 stays 60 and 2000 becomes 720. The view
    // below still reports the figure as the cloud sent it.
    const std::uint32_t idle = std::clamp(reply.idle_timeout_mins, kAppSsoMinIdleMins, kAppSsoMaxIdleMins);
    view.session = activate(*reply.login, mesh_url, reply.trust_mode, idle);
  } else if (reply.status == "expired" || reply.status == "cancelled") {
    (void)state.app_sso.withdraw_if(polled_ticket);
  }
  view.status = std::move(reply.status);
  view.approved_email = std::move(reply.approved_email);
  view.approved_name = std::move(reply.approved_name);
  view.trust_mode = reply.trust_mode;
  view.idle_timeout_mins = reply.idle_timeout_mins;
  co_return view;
}

void cancel_app_sso_flow(RemoteAppState& state) { state.app_sso.withdraw(); }

// Asks the control origin, not the mesh URL, and leaves the sign-in slot alone, so it can be
// called with or without a flow in progress.
asio::awaitable<Result<std::vector<pc::PublicOAuthProviderBrief>>> list_oauth_providers(
    RemoteAppState& state, std::optional<std::string> cloud_url) {
  const MeshAndControlUrls urls =
      resolve_mesh_and_control_urls(state, cloud_url ? std::optional<std::string_view>(*cloud_url) : std::nullopt);
  TRY_CO(const auto cloud, rc::CloudClient::create(&state.cloud_caches->http_clients, urls.control_origin));
  co_return co_await fetch_public_oauth_providers(cloud);
}

// Key names, their order and the nulls for absent values come from the `record_fields` table in
// the header, so a new view field has to be added there to be written.
std::string write_app_sso_view_json(const AppSsoChallengeView& view) {
  std::string out;
  json::write_record_text(out, view);
  return out;
}

}  // namespace tavo::app

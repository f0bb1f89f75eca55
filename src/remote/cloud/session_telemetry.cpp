#include "remote/cloud/session_telemetry.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "base/waker.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/connect_race.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::remote::cloud {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

/// What one reporting task holds: not the session, only its end signal.
struct SessionReport {
  CloudClient cloud;
  std::string access_token;
  SessionTelemetry event;  // the fixed members; "event" and "durationSecs" set per send
  client::DisconnectReceiver disconnect;
  std::function<Clock::time_point()> now;
  Clock::time_point started;
  std::chrono::milliseconds heartbeat;

  std::uint64_t elapsed_secs() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - started).count();
    return static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(secs, 0));
  }
};

asio::awaitable<void> send_event(const SessionReport& r, std::string event, std::uint64_t duration_secs) {
  SessionTelemetry t = r.event;
  t.event = std::move(event);
  t.duration_secs = duration_secs;
  co_await post_session_telemetry(r.cloud.general_http(), r.cloud.base_url(), r.access_token, std::move(t));
}

asio::awaitable<void> report_p2p_session(SessionReport r) {
  co_await send_event(r, "start", 0);
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  const auto subscription = r.disconnect.subscribe(waker);
  const auto step = std::max(r.heartbeat, std::chrono::milliseconds(1));
  // Heartbeats count from the end of the "start" request.
  auto next = Clock::now() + step;
  // The signal is read before every wait, so an end that came before set-up or while a
  // request was under way is seen at once.
  while (!r.disconnect.is_disconnected()) {
    const auto now = Clock::now();
    if (now < next) {
      (void)co_await waker->wait_until(next);
      continue;
    }
    // Ticks missed while a request was under way are skipped, not sent in a burst.
    next += step;
    if (next <= now) next = now + step;
    co_await send_event(r, "heartbeat", r.elapsed_secs());
  }
  co_await send_event(r, "end", r.elapsed_secs());
}

}  // namespace

std::string_view p2p_peer_kind(std::string_view endpoint) {
  if (endpoint.starts_with('[')) return "ipv6";
  if (endpoint.starts_with("udp://")) endpoint.remove_prefix(6);
  const auto addr = net::parse_socket_addr(endpoint);
  if (!addr || !addr->address().is_v4()) return "wan_p2p";
  if (net::is_cgnat_or_sdwan_ipv4(addr->address().to_v4())) return "sdwan";
  // 127/8 is among the private LAN addresses.
  return net::is_private_lan_ipv4(addr->address().to_v4()) ? "lan" : "wan_p2p";
}

void maybe_spawn_p2p_session_telemetry(const std::optional<CloudClient>& cloud_client,
                                       const std::optional<std::string>& access_token,
                                       std::string_view controller_device_id,
                                       std::string_view controller_device_name, std::string_view controller_os,
                                       std::string_view target_device_id,
                                       const std::shared_ptr<client::TrpRemoteClient>& client,
                                       proto::cloud::TransportPathKind path_kind, TelemetryTimings timings) {
  if (path_kind != proto::cloud::TransportPathKind::DirectP2p || !client) return;
  if (!cloud_client || !access_token) return;
  const std::string_view token = trim_white_space(*access_token);
  if (token.empty()) return;
  SessionTelemetry event;
  event.session_id = "p2p-" + uuid_hyphenated(random_uuid_v4());
  event.controller_device_id = std::string(trim_white_space(controller_device_id));
  event.controller_device_name = std::string(trim_white_space(controller_device_name));
  event.controller_os = std::string(trim_white_space(controller_os));
  event.target_device_id = std::string(trim_white_space(target_device_id));
  event.peer_kind = std::string(p2p_peer_kind(client->address()));
  auto now = timings.now ? std::move(timings.now) : std::function<Clock::time_point()>([] { return Clock::now(); });
  const auto started = now();
  spawn_detached("tavo-p2p-session-log",
                 report_p2p_session(SessionReport{*cloud_client, std::string(token), std::move(event),
                                                  client->subscribe_disconnect(), std::move(now), started,
                                                  timings.heartbeat}));
}

}  // namespace tavo::remote::cloud

/*
 * Runs the device's side of a QR sign-in: a start publishes a challenge and opens a LAN listener,
 * and polls report on the challenge until one of them signs in. The state common to both is the
 * challenge slot, which LAN requests change from the listener's coroutines and polls read. A LAN
 * confirmation is parked in the slot for a poll to collect, while a cloud confirmation is fetched
 * by the poll itself. Either way the poll must withdraw the challenge before it signs in.
 * Replacing or withdrawing a challenge ends its listener through the stop flag, and requests still
 * running can change only the challenge whose id they carry.
 */
#include "app/qr_login/desktop_qr_login.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app/base/device_name.hpp"
#include "app/qr_login/lan_qr_bodies.hpp"
#include "app/qr_login/desktop_lan_request.hpp"
#include "app/qr_login/qr_picture.hpp"
#include "app/state/account_session.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"
#include "base/uuid.hpp"
#include "base/waker.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/url/percent.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/lease_check.hpp"
#include "remote/cloud/qr_login_api.hpp"
#include "remote/net/local_ifaces.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(app::LanQrScanBody)
TAVO_DEFINE_RECORD_READER(app::LanQrConfirmBody)
}  // namespace tavo::json

namespace tavo::app {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace pc = proto::cloud;
namespace rc = remote::cloud;
using Slot = DesktopQrChallengeSlot;

constexpr auto kCloudCreateLimit = 4500ms;
constexpr auto kCloudStatusLimit = 1500ms;
// Reading and replying are timed separately, so a slow peer holds one of the listener's connection
// places for about 8 s at most.
constexpr auto kRequestLimit = 4s;
constexpr auto kReplyLimit = 4s;
constexpr std::size_t kMaxLanAddresses = 3;

constexpr std::string_view kOk = R"({"ok":true})";
constexpr std::string_view kBadJson = R"({"error":"bad json"})";
constexpr std::string_view kBadNonce = R"({"error":"invalid qr nonce"})";
constexpr std::string_view kExpired = R"({"error":"qr expired"})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";
constexpr std::string_view kLeaseNotVerified = R"({"error":"lease not verified"})";

std::vector<std::string> system_lan_addresses(std::uint16_t port) {
  std::vector<std::string> out;
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& ip : remote::net::detect_local_lan_ips()) {
    out.push_back(ip.is_v6() ? "[" + ip.to_string() + "]" + suffix : ip.to_string() + suffix);
  }
  return out;
}

// Fills the empty members, so that the code after it can call both functions without a check;
// calling an empty `std::function` would throw.
DesktopQrEnvironment resolved(DesktopQrEnvironment env) {
  if (!env.now_ms) env.now_ms = &rc::now_epoch_ms;
  if (!env.lan_addresses) env.lan_addresses = &system_lan_addresses;
  return env;
}

// The idle time comes from a phone or from the cloud, so both confirmation paths pass it through
// here before it is shown or used for the session.
std::uint32_t clamp_idle(std::uint32_t minutes) {
  return std::clamp(minutes, kMinTempIdleTimeoutMins, kMaxTempIdleTimeoutMins);
}

/// What a listener and its connections share. The challenge's id and nonce are copies, so
/// a connection to a replaced challenge's listener can never act for the next one.
struct ListenerShared {
  std::shared_ptr<Slot> slot;
  std::string qr_id;
  std::string nonce;
  // The issuer a lease is checked against when the confirmation names no cloud of its own.
  std::string cloud_base_url;
  rc::OwnDevice own;
  std::function<std::uint64_t()> now_ms;
  // Raised by the accept loop before a connection is spawned and lowered by that connection's
  // `Release`; the two must stay paired, or places are lost for the rest of the listener's life.
  std::atomic<int> connections{0};
};

bool knows_the_code(const ListenerShared& l, std::string_view id, std::string_view nonce) {
  // Both compared whole, in time that does not tell how much of the nonce matched.
  const bool id_ok = constant_time_equal(byte_view(id), byte_view(l.qr_id));
  // Computed before the `&&` below, so a wrong id does not skip the nonce comparison.
  const bool nonce_ok = constant_time_equal(byte_view(nonce), byte_view(l.nonce));
  return id_ok && nonce_ok;
}

/// A wrong guess counts against the challenge; at the limit it is withdrawn, so the
/// nonce cannot be searched for.
void count_wrong_guess(const ListenerShared& l) {
  // A callback that returns false has the slot drop the challenge. With a limit of 20, guesses 1
  // to 19 return true and the 20th returns false.
  l.slot->update(l.qr_id, [](ActiveDesktopQrChallenge& held) { return ++held.refused_guesses < kDesktopQrGuessLimit; });
}

struct Reply {
  std::uint16_t status = 0;
  // A view, not a copy: the bodies used here are string constants, so they outlive the write. A
  // body built at run time would need an owning type.
  std::string_view body;
};

// Records who scanned, for the polls to show. A body that does not parse is refused without
// counting as a guess, since it offered no id or nonce to compare.
Reply answer_scan(const ListenerShared& l, std::string_view bytes) {
  auto scan = pc::read_cloud_reply<LanQrScanBody>(bytes);
  if (!scan) return {400, kBadJson};
  if (!knows_the_code(l, scan->id, scan->nonce)) {
    count_wrong_guess(l);
    return {401, kBadNonce};
  }
  l.slot->update(l.qr_id, [&](ActiveDesktopQrChallenge& held) {
    // Only the first scan counts: a repeated one, or one that arrives after the confirmation,
    // leaves the status and the names alone but is still answered with 200.
    if (held.status == "pending") {
      held.status = "scanned";
      held.scanner_email = std::move(scan->scanner_email);
      held.scanner_name = std::move(scan->scanner_name);
    }
    return true;
  });
  return {200, kOk};
}

// Checks in order the body, the code, the lease and the expiry, and only then stores the login. It
// does not sign in; the next poll collects what is stored here.
Reply answer_confirm(const ListenerShared& l, std::string_view bytes) {
  auto confirm = pc::read_cloud_reply<LanQrConfirmBody>(bytes);
  if (!confirm) return {400, kBadJson};
  if (!knows_the_code(l, confirm->id, confirm->nonce)) {
    count_wrong_guess(l);
    return {401, kBadNonce};
  }
  // Seeing the code is not enough to sign this device in: the login must carry a lease
  // that its cloud signed for this very device.
  const std::uint64_t now = l.now_ms();
  const std::string& issuer = confirm->cloud_url ? *confirm->cloud_url : l.cloud_base_url;
  // `issuer` may refer into `confirm`, so this check has to come before `cloud_url` is moved away
  // below.
  const auto trust = rc::check_own_lease(confirm->login.lease, issuer, l.own, now);
  // Two outcomes are refused alike: a check that fails, and one that succeeds with a trust other
  // than verified. Neither counts as a wrong guess, as the nonce was right.
  if (!trust || *trust != rc::LeaseTrust::verified) return {403, kLeaseNotVerified};

  // Set only inside the callback, so it stays false both when the time is up and when the callback
  // does not run because the slot no longer holds this id. Both cases are answered as expired.
  bool confirmed = false;
  l.slot->update(l.qr_id, [&](ActiveDesktopQrChallenge& held) {
    // Returning true leaves the expired challenge in place; a poll withdraws it later. The time is
    // the one read before the lease check, and a confirmation at exactly `expires_at_ms` is too
    // late.
    if (now >= held.expires_at_ms) return true;
    held.status = "confirmed";
    held.trust_mode = confirm->trust_mode;
    held.idle_timeout_mins = clamp_idle(confirm->idle_timeout_mins);
    held.confirmation = DesktopQrConfirmation{std::move(confirm->login), std::move(confirm->cloud_url)};
    confirmed = true;
    return true;
  });
  if (!confirmed) return {400, kExpired};
  return {200, kOk};
}

Reply answer_request(const ListenerShared& l, std::string_view request_line, std::string_view body) {
  switch (route_qr_request_line(request_line)) {
    case QrRoute::options: return {204, {}};
    case QrRoute::scan: return answer_scan(l, body);
    case QrRoute::confirm: return answer_confirm(l, body);
    case QrRoute::not_found: break;
  }
  return {404, kNotFound};
}

asio::awaitable<Result<QrRequestReader::Step>> read_request(tcp::socket& socket, QrRequestReader& reader) {
  for (;;) {
    // Has room on each pass: `commit` answers `more` only while the buffer is not full, so the
    // loop does not issue a read into an empty span.
    const auto space = reader.space();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow);
    // An orderly close may still leave a request to answer, so the reader decides; any other error
    // below drops the connection without a reply.
    if (ec == asio::error::eof) co_return reader.peer_closed();
    if (ec) co_return QrRequestReader::Step::drop;
    if (const auto step = reader.commit(n); step != QrRequestReader::Step::more) co_return step;
  }
}

asio::awaitable<Result<std::size_t>> write_reply(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_nothrow);
  if (ec) co_return fail(ec.message());
  co_return n;
}

// Owns its socket and a share of the listener's state, so it can finish after the listener has
// closed. It serves one request and then closes.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ListenerShared> l) {
  struct Release {
    ListenerShared& l;
    // Runs on each way out of the coroutine, exceptions included. Relaxed order is enough because
    // the counter only caps the connections and guards no other data.
    ~Release() { l.connections.fetch_sub(1, std::memory_order_relaxed); }
  } release{*l};
  QrRequestReader reader;
  const auto step = co_await with_timeout(read_request(socket, reader), kRequestLimit,
                                          std::string("QR request incomplete"));
  boost::system::error_code ec;
  // A timed-out read has no step and falls through to the close, as does `drop`. A body that is
  // too long is answered at once, without reading the rest of it.
  if (step && (*step == QrRequestReader::Step::ready || *step == QrRequestReader::Step::too_long)) {
    const Reply reply = *step == QrRequestReader::Step::ready
                            ? answer_request(*l, reader.request_line(), reader.body())
                            : Reply{400, kBadJson};
    (void)co_await with_timeout(write_reply(socket, qr_http_json_reply(reply.status, reply.body)), kReplyLimit,
                                std::string("QR reply timed out"));
    // Ends the sending side after the reply, so the peer sees the end of the stream that
    // "Connection: close" announced.
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  socket.close(ec);
}

/// Closes the listener when the challenge is told to stop or its time is up; the accept
/// loop then ends. Connections already taken finish on their own.
asio::awaitable<void> close_listener_at_stop(std::shared_ptr<tcp::acceptor> acceptor,
                                             std::shared_ptr<WatchFlag> stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDesktopQrListenerMs);
  const auto waker = Waker::create(co_await asio::this_coro::executor);
  // Subscribed before the flag is first read, so a stop raised between the reading and the waiting
  // still wakes the loop. The loop rereads both conditions, so an early wake does no harm.
  const auto subscription = stop->subscribe(waker);
  while (!stop->value() && std::chrono::steady_clock::now() < deadline) co_await waker->wait_until(deadline);
  boost::system::error_code ec;
  // Completes the pending accept with `operation_aborted`, which is what lets `accept_connections`
  // return.
  acceptor->close(ec);
}

// Runs on the same strand as `close_listener_at_stop`, so testing `is_open` and closing the
// acceptor never overlap. Each accepted socket gets a strand of its own, so connections do not
// wait for one another.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, asio::any_io_executor io,
                                         std::shared_ptr<ListenerShared> l) {
  while (acceptor->is_open()) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), use_nothrow);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // An accept can keep failing for a while, for instance when file descriptors run out; the
      // pause keeps the loop from spinning meanwhile.
      co_await sleep_for(50ms);
      continue;
    }
    // `fetch_add` returns the count before this connection: the 16th sees 15 and is served, while
    // the 17th sees 16, gives its place back and is closed.
    if (l->connections.fetch_add(1, std::memory_order_relaxed) >= kDesktopQrConnectionLimit) {
      l->connections.fetch_sub(1, std::memory_order_relaxed);
      socket.close(ec);
      continue;
    }
    // The socket's own strand, so the connection's coroutine runs there and not on the acceptor's
    // strand.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), l), asio::detached);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Builds the text the phone reads. Values are percent-encoded so that none can break the query
// apart. An empty `cid` means there is no cloud code, and `cloud_secret` is left out because only
// this device's polls use it.
std::string qr_login_uri(const ActiveDesktopQrChallenge& c, const RemoteAppState& state, std::string_view name,
                         const std::vector<std::string>& lan) {
  using proto::url::percent_encode;
  return "tavoremote://qrlogin?v=1&id=" + percent_encode(c.qr_id) + "&n=" + percent_encode(c.nonce) +
         "&dev=" + percent_encode(state.device_id) + "&name=" + percent_encode(name) +
         "&os=" + percent_encode("ios") + "&pk=" + percent_encode(state.host_public_key_hex) +
         "&lan=" + percent_encode(join(lan, ",")) + "&cid=" + percent_encode(c.cloud_qr_id.value_or("")) +
         "&cloud=" + percent_encode(c.cloud_base_url);
}

// The other members keep their defaults, so an expired view names no scanner and carries no
// session.
DesktopQrLoginChallengeView expired_view(std::string qr_id, std::string qr_uri, std::uint64_t expires_at_ms) {
  DesktopQrLoginChallengeView view;
  view.qr_id = std::move(qr_id);
  view.qr_uri = std::move(qr_uri);
  view.expires_at_ms = expires_at_ms;
  view.status = "expired";
  return view;
}

}  // namespace

std::string write_desktop_qr_view_json(const DesktopQrLoginChallengeView& view) {
  std::string out;
  json::write_record_text(out, view);
  return out;
}

asio::awaitable<Result<DesktopQrLoginChallengeView>> start_desktop_qr_challenge(RemoteAppState& state,
                                                                               std::optional<std::string> cloud_url,
                                                                               DesktopQrEnvironment env_in) {
  const DesktopQrEnvironment env = resolved(std::move(env_in));
  // A shared copy, so the slot object stays alive across the awaits below.
  const std::shared_ptr<Slot> slot = state.desktop_qr_challenge;
  // Withdrawn before anything that can fail, so the previous code stops working even when this
  // start ends in an error.
  slot->withdraw();

  ActiveDesktopQrChallenge c;
  if (cloud_url) c.cloud_base_url = std::string(rc::trim_cloud_base(*cloud_url));
  // Catches both a missing `cloud_url` and one that trims to nothing.
  if (c.cloud_base_url.empty()) c.cloud_base_url = std::string(rc::trim_cloud_base(rc::cloud_trust_settings().official_api_url));
  c.qr_id = "tqr_" + uuid_simple(random_uuid_v4()).substr(0, 20);
  // Drawn from a second random UUID: the id travels in the cloud status call and the views, and
  // must reveal nothing about the nonce.
  c.nonce = uuid_simple(random_uuid_v4());
  // Counted from here, so the wait for the cloud uses up part of the lifetime: after a full 4.5 s
  // the page receives a code with about 175.5 s left.
  c.expires_at_ms = env.now_ms() + kDesktopQrLifetimeMs;
  const std::string name = detect_local_device_name();

  Runtime* rt = Runtime::current();
  const asio::any_io_executor io = rt != nullptr ? rt->executor() : co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, so the real one has to be read back before the LAN
  // addresses can be written.
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("unable to bind local QR auth listener: " + ec.message());
  const auto local = acceptor->local_endpoint(ec);
  std::vector<std::string> lan = env.lan_addresses(ec ? 0 : local.port());
  // Keeps the first three addresses, which bounds the length of the URI and so the size of the
  // picture.
  if (lan.size() > kMaxLanAddresses) lan.resize(kMaxLanAddresses);

  std::string cloud_failure;
  if (auto cloud = rc::CloudClient::create(&state.cloud_caches->http_clients, c.cloud_base_url)) {
    const pc::CloudQrCreateRequest request{state.device_id,
                                           name,
                                           "ios",
                                           proto::records::RemoteNodeKind::AndroidDevice,
                                           proto::records::AndroidApkFlavor::Full,
                                           state.host_public_key_hex};
    // A failure here is only remembered. It becomes an error further down if there is no LAN
    // address either; otherwise the challenge goes on without a cloud code.
    auto created = co_await with_timeout(rc::qr_create(*cloud, request), kCloudCreateLimit,
                                         std::string("QR create timed out"));
    if (created) {
      // Stored together with the secret, as a poll asks the cloud only when it has both.
      c.cloud_qr_id = std::move(created->qr_id);
      c.cloud_secret = std::move(created->secret);
    } else {
      cloud_failure = std::move(created.error());
    }
  } else {
    cloud_failure = std::move(cloud.error());
  }
  // A phone answers a code through the cloud or over the LAN: with neither, the code would
  // be shown for its whole life to no one who could answer it.
  if (!c.cloud_qr_id && lan.empty()) {
    acceptor->close(ec);
    co_return fail("DESKTOP_QR_UNREACHABLE: no phone can answer a sign-in code of this device: the cloud gave "
                   "none (" + cloud_failure + ") and this device has no LAN address");
  }
  c.qr_uri = qr_login_uri(c, state, name, lan);
  // Shared between the challenge in the slot and the coroutine that closes the listener, so ending
  // the one ends the other.
  c.stop = std::make_shared<WatchFlag>();

  DesktopQrLoginChallengeView view;
  view.qr_id = c.qr_id;
  view.qr_uri = c.qr_uri;
  view.expires_at_ms = c.expires_at_ms;
  view.status = "pending";
  // A code too long for one picture is still shown as its text.
  if (auto picture = qr_svg(view.qr_uri)) view.qr_svg = std::move(*picture);

  auto shared = std::make_shared<ListenerShared>();
  shared->slot = slot;
  shared->qr_id = c.qr_id;
  shared->nonce = c.nonce;
  shared->cloud_base_url = c.cloud_base_url;
  shared->own = rc::OwnDevice{state.device_id, state.host_public_key_hex};
  shared->now_ms = env.now_ms;
  // Copied before `c` is moved into the slot; the view and the shared state above took their
  // copies for the same reason.
  const auto stop = c.stop;
  slot->install(std::move(c));  // withdraws a start that overlapped this one
  // Spawned after the install, so the first request finds its challenge in the slot. A phone that
  // connects earlier waits in the listen backlog.
  asio::co_spawn(strand, close_listener_at_stop(acceptor, stop), asio::detached);
  asio::co_spawn(strand, accept_connections(acceptor, io, std::move(shared)), asio::detached);
  co_return view;
}

// Works in three steps: copy the challenge's state out of the slot, ask the cloud without holding
// the slot, then withdraw the challenge and sign in if either side confirmed.
asio::awaitable<Result<DesktopQrLoginChallengeView>> poll_desktop_qr_challenge(RemoteAppState& state,
                                                                              std::string qr_id,
                                                                              DesktopQrEnvironment env_in) {
  const DesktopQrEnvironment env = resolved(std::move(env_in));
  const std::shared_ptr<Slot> slot = state.desktop_qr_challenge;
  const std::uint64_t now = env.now_ms();

  DesktopQrLoginChallengeView view;
  view.qr_id = qr_id;
  std::optional<DesktopQrConfirmation> confirmation;
  std::optional<std::pair<std::string, std::string>> cloud_code;
  std::string cloud_base_url;
  std::optional<DesktopQrLoginChallengeView> expired;
  slot->visit([&](ActiveDesktopQrChallenge* held) {
    if (!held) {
      expired = expired_view(qr_id, {}, 0);
      return true;
    }
    // A poll with another id is told "expired" but leaves a live challenge alone, since the
    // callback returns true until the held one's own time is up. At `now == expires_at_ms` it
    // returns false and the challenge goes.
    if (held->qr_id != qr_id || now >= held->expires_at_ms) {
      expired = expired_view(qr_id, held->qr_uri, held->expires_at_ms);
      return now < held->expires_at_ms;
    }
    view.qr_uri = held->qr_uri;
    view.expires_at_ms = held->expires_at_ms;
    view.status = held->status;
    view.scanner_email = held->scanner_email;
    view.scanner_name = held->scanner_name;
    view.trust_mode = held->trust_mode;
    view.idle_timeout_mins = held->idle_timeout_mins;
    // Moved out, not copied, so a LAN confirmation reaches one poll at most.
    confirmation = std::exchange(held->confirmation, std::nullopt);
    cloud_base_url = held->cloud_base_url;
    // With a LAN confirmation in hand the cloud is not asked, which spares the poll a wait of up
    // to 1.5 s.
    if (!confirmation && held->cloud_qr_id && held->cloud_secret) {
      cloud_code.emplace(*held->cloud_qr_id, *held->cloud_secret);
    }
    return true;
  });
  if (expired) co_return std::move(*expired);

  if (cloud_code) {
    if (auto cloud = rc::CloudClient::create(&state.cloud_caches->http_clients, cloud_base_url)) {
      auto status = co_await with_timeout(rc::qr_status(*cloud, cloud_code->first, cloud_code->second),
                                          kCloudStatusLimit, std::string("QR status timed out"));
      // A "confirmed" without a login changes nothing. The "scanned" branch applies only to a
      // pending or nameless scanned view, so it cannot take a view back from "confirmed". If the
      // cloud fails or is late, the view stays as the slot gave it.
      if (status && status->status == "confirmed" && status->login) {
        view.status = "confirmed";
        view.trust_mode = status->trust_mode;
        view.idle_timeout_mins = clamp_idle(status->idle_timeout_mins);
        confirmation = DesktopQrConfirmation{std::move(*status->login), cloud_base_url};
      } else if (status && status->status == "scanned" &&
                 (view.status == "pending" || (view.status == "scanned" && !view.scanner_email))) {
        // A phone's LAN scan names nobody: who scanned is what the cloud knows.
        view.status = "scanned";
        view.scanner_email = status->scanner_email;
        view.scanner_name = status->scanner_name;
        // Written back so that later polls can name the scanner even when the cloud does not
        // answer them.
        slot->update(view.qr_id, [&](ActiveDesktopQrChallenge& held) {
          held.status = "scanned";
          held.scanner_email = status->scanner_email;
          held.scanner_name = status->scanner_name;
          return true;
        });
      }
    }
  }
  if (!confirmation) co_return view;

  // Only the poll that takes the challenge out of the slot signs in with it: a start or
  // another poll that came first keeps this one from acting on a flow that is over.
  if (!slot->withdraw_if(view.qr_id)) co_return expired_view(view.qr_id, view.qr_uri, view.expires_at_ms);
  const std::string& issuer = confirmation->cloud_url ? *confirmation->cloud_url : cloud_base_url;
  // Needed for a login from the cloud, which has not been checked yet; one from the LAN passed
  // `answer_confirm` and is checked again with a fresh clock, as time has gone by. Here only an
  // error refuses, while the LAN path also insists on `verified`.
  const auto trust = rc::check_own_lease(confirmation->login.lease, issuer,
                                         rc::OwnDevice{state.device_id, state.host_public_key_hex}, env.now_ms());
  // The challenge has already left the slot, so a refused lease ends the flow and another try
  // needs a new start.
  if (!trust) co_return fail(trust.error());
  // Reached only after the withdrawal and the lease check; the idle time passed on was clamped
  // when the confirmation was taken in.
  view.session = state.account.sign_in(confirmation->login, confirmation->cloud_url,
                                            view.trust_mode == pc::DeviceTrustMode::Temporary,
                                            view.idle_timeout_mins);
  view.status = "confirmed";
  co_return view;
}

}  // namespace tavo::app

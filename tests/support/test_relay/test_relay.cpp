#include "support/test_relay/test_relay.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/runtime.hpp"
#include "base/strand_check.hpp"
#include "base/use_nothrow.hpp"
#include "json/writer.hpp"
#include "proto/cloud/relay_substream.hpp"
#include "proto/url/percent.hpp"
#include "remote/ws/tls_gather.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay/diag_routes.hpp"
#include "support/test_relay/private_node_routes.hpp"
#include "support/test_relay/self_hosted_mode.hpp"

namespace tavo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Legs read ciphertext in large chunks and send many records per write, as a deployed
// relay would: one system call per 16 KiB record kept the relay far below the link.
using Stream = beast::ssl_stream<remote::ws::TlsGatherLayer<beast::tcp_stream>>;

constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxRouteBody = 64 * 1024;
constexpr std::size_t kMaxSid = 256;
constexpr auto kHandshakeLimit = 5s;
constexpr auto kRequestLimit = 10s;
constexpr auto kWriteLimit = 30s;
// How long the leg left behind may take to deliver what was forwarded to it and end.
constexpr auto kDrainLimit = 2s;

constexpr int kHost = 0;
constexpr int kController = 1;

// The Sec-WebSocket-Accept value of a key (RFC 6455 section 4.2.2).
std::string accept_value(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string refusal(unsigned status, std::string_view reason_phrase, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

std::string_view phrase_of(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 426: return "Upgrade Required";
    default: return "Error";
  }
}

struct Leg {
  explicit Leg(Stream s) : stream(std::move(s)), watchdog(stream.get_executor()) {}
  Stream stream;
  asio::steady_timer watchdog;  // the unpaired bound
  bool closed = false;
  bool ended = false;  // its pump has returned
};

}  // namespace

// One session: its legs and its state live on its strand; `taken` and the record index
// are guarded by the relay's mutex.
struct RelaySession {
  explicit RelaySession(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), strand_check(strand, "a relay session's legs"), signal(strand) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  asio::strand<asio::any_io_executor> strand;
  StrandCheck strand_check;
  asio::steady_timer signal;  // cancelled to wake the legs when the pair forms or breaks
  std::string sid;
  std::size_t record = 0;
  std::array<bool, 2> taken{};                 // under the relay's mutex
  std::array<std::shared_ptr<Leg>, 2> legs{};  // on the strand
  bool paired = false;
};

struct TestRelay::Impl {
  TestRelayOptions options;
  std::shared_ptr<const TestCa> ca;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::uint16_t port = 0;
  std::string caps_header;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::set<std::tuple<std::string, int, std::string>> allowed;  // base sid, role, token
  std::set<std::tuple<std::string, int, std::string>> used;     // sid, role, token
  std::map<std::string, std::weak_ptr<RelaySession>> sessions;
  RelayRecord rec;
  private_node_routes::Directory directory;
  std::uint64_t next_connection = 1;

  // Last: its drop ends every task (and the sockets they own) before the rest goes.
  std::unique_ptr<Runtime> runtime;
  // Its executor, set once before anything runs: the workers read this, never `runtime`,
  // which the destructor resets while they finish.
  asio::any_io_executor executor;

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    changed.notify_all();
  }

  struct Decision {
    unsigned status = 101;
    std::string reason;
    std::shared_ptr<RelaySession> session;
    int role = kHost;
  };

  Decision decide(const http::request<http::empty_body>& req, std::uint64_t id) {
    Decision d;
    RelayJoin join;
    join.connection = id;
    const std::string_view target = req.target();
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    std::optional<std::string> role;
    std::optional<std::string> token;
    auto refuse = [&](unsigned status, std::string reason) {
      d.status = status;
      d.reason = std::move(reason);
    };
    constexpr std::string_view kPrefix = "/v1/relay/";
    if (!path.starts_with(kPrefix) || path.size() == kPrefix.size() || path.size() > kPrefix.size() + kMaxSid ||
        path.substr(kPrefix.size()).find('/') != std::string_view::npos) {
      refuse(404, "no relay session at this path");
    } else {
      join.sid = std::string(path.substr(kPrefix.size()));
      if (!beast::websocket::is_upgrade(req) || req[http::field::sec_websocket_key].empty() ||
          req[http::field::sec_websocket_version] != "13") {
        refuse(426, "a WebSocket upgrade is required");
      }
    }
    for (std::size_t at = 0; d.status == 101 && at <= query.size() && !query.empty();) {
      const auto amp = std::min(query.find('&', at), query.size());
      const std::string_view pair = query.substr(at, amp - at);
      at = amp + 1;
      const auto eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      if (key != "role" && key != "token") continue;
      auto& slot = key == "role" ? role : token;
      if (slot) refuse(400, "repeated " + std::string(key));
      else slot = proto::url::percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (role) join.role = *role;
    if (d.status == 101) {
      if (!role) refuse(400, "missing role");
      else if (*role != "host" && *role != "controller") refuse(400, "unknown role");
      else if (!token || token->empty()) refuse(400, "missing token");
    }
    {
      std::lock_guard lock(mu);
      if (d.status == 101) {
        d.role = *role == "host" ? kHost : kController;
        const std::string base(proto::cloud::split_relay_substream_sid(join.sid).base);
        const bool access_key = self_hosted_mode::join_token_is_access_key(options, *token);
        if (!access_key && !allowed.contains({base, d.role, *token})) {
          refuse(403, "token not issued for this session and role");
        } else if (!access_key && used.contains({join.sid, d.role, *token})) {
          refuse(403, "token already used");
        } else {
          auto session = sessions[join.sid].lock();
          if (!session) {
            session = std::make_shared<RelaySession>(executor);
            session->sid = join.sid;
            session->record = rec.sessions.size();
            rec.sessions.push_back(RelaySessionRecord{join.sid});
            sessions[join.sid] = session;
          }
          if (access_key && d.role == kHost && session->taken[kHost] && session->taken[kController]) {
            // A host joining a paired room opens the room's next session.
            session = std::make_shared<RelaySession>(executor);
            session->sid = join.sid;
            session->record = rec.sessions.size();
            rec.sessions.push_back(RelaySessionRecord{join.sid});
            sessions[join.sid] = session;
          }
          if (session->taken[d.role]) {
            refuse(409, "role already joined in this session");
          } else {
            session->taken[d.role] = true;
            used.insert({join.sid, d.role, *token});
            d.session = std::move(session);
          }
        }
      }
      join.status = d.status;
      join.reason = d.reason;
      rec.joins.push_back(std::move(join));
    }
    changed.notify_all();
    return d;
  }

  // An HTTP route of the self-hosted mode, or nothing for a join.
  template <class Request>
  std::optional<std::string> answer_route(const Request& req, std::string_view body, std::uint64_t id) {
    const std::string_view target = req.target();
    std::optional<std::string> out;
    {
      std::lock_guard lock(mu);
      out = private_node_routes::answer(options, directory, req.method_string(), target, req["x-tavo-relay-key"], body,
                                        id, rec);
      if (!out) {
        out = self_hosted_mode::answer_route(options, req.method_string(), target.substr(0, target.find('?')),
                                             req["x-tavo-relay-key"], id, rec);
      }
    }
    if (out) changed.notify_all();
    return out;
  }

  // A leg that got no 101 after all (its write failed): its slot is free again.
  void release(const std::shared_ptr<RelaySession>& s, int role) {
    std::lock_guard lock(mu);
    s->taken[role] = false;
  }

  void start_listener(tcp::acceptor acceptor) {
    asio::co_spawn(acceptor.get_executor(), accept_loop(std::move(acceptor)), asio::detached);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        asio::steady_timer pause(acceptor.get_executor(), 10ms);
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      // Legs carry request and answer turns: a tail segment held for the peer's delayed
      // acknowledgement would add tens of milliseconds to every turn.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mu);
        id = next_connection++;
        ++rec.connections;
      }
      changed.notify_all();
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket), id), asio::detached);
    }
  }

  static asio::awaitable<bool> write_text(Stream& stream, const std::string& text) {
    beast::get_lowest_layer(stream).expires_after(kWriteLimit);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use_nothrow);
    co_return !ec;
  }

  // A diagnostic path gets its status after the scripted delay; false for any other path.
  asio::awaitable<bool> answer_diag(Stream& stream, std::string_view target) {
    auto route = relay_diag::diag_route(options, target);
    if (!route) co_return false;
    update([&](RelayRecord& r) { r.diag_paths.push_back(route->path); });
    if (options.diag_delay.count() > 0) {
      asio::steady_timer delay(stream.get_executor(), options.diag_delay);
      co_await delay.async_wait(use_nothrow);
    }
    if (co_await write_text(stream, relay_diag::diag_reply(route->status))) {
      beast::get_lowest_layer(stream).expires_after(1s);
      co_await stream.async_shutdown(use_nothrow);
    }
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t id) {
    Stream stream(beast::tcp_stream(std::move(socket)), tls);
    beast::get_lowest_layer(stream).expires_after(kHandshakeLimit);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow); ec) co_return;
    beast::flat_buffer buffer(kMaxHead);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHead);
    beast::get_lowest_layer(stream).expires_after(kRequestLimit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow); ec) co_return;
    std::optional<std::string> route;
    if (parser.content_length().value_or(0) > 0 || parser.chunked()) {
      // Only the directory's routes take a body; a join never has one.
      http::request_parser<http::string_body> with_body(std::move(parser));
      with_body.body_limit(kMaxRouteBody);
      if (auto [ec, n] = co_await http::async_read(stream, buffer, with_body, use_nothrow); ec) co_return;
      route = answer_route(with_body.get(), with_body.get().body(), id);
      if (!route) route = refusal(404, phrase_of(404), "no route takes a body here");
    } else {
      route = answer_route(parser.get(), {}, id);
    }
    if (route) {
      if (co_await write_text(stream, *route)) {
        beast::get_lowest_layer(stream).expires_after(1s);
        co_await stream.async_shutdown(use_nothrow);
      }
      co_return;
    }
    const auto& req = parser.get();
    if (co_await answer_diag(stream, req.target())) co_return;
    Decision d = decide(req, id);
    if (d.status != 101) {
      if (co_await write_text(stream, refusal(d.status, phrase_of(d.status), d.reason))) {
        beast::get_lowest_layer(stream).expires_after(1s);
        co_await stream.async_shutdown(use_nothrow);
      }
      co_return;
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         accept_value(req[http::field::sec_websocket_key]) + "\r\n";
    if (!caps_header.empty()) answer += "x-tavo-relay-caps: " + caps_header + "\r\n";
    answer += "\r\n";
    if (!co_await write_text(stream, answer)) {
      release(d.session, d.role);
      co_return;
    }
    const auto data = buffer.cdata();
    std::vector<std::uint8_t> early(static_cast<const std::uint8_t*>(data.data()),
                                    static_cast<const std::uint8_t*>(data.data()) + data.size());
    auto strand = d.session->strand;
    asio::co_spawn(strand, run_leg(std::move(d.session), d.role, std::move(stream), std::move(early)),
                   asio::detached);
  }

  // On the session's strand: the leg joins its session and moves its bytes to its peer.
  asio::awaitable<void> run_leg(std::shared_ptr<RelaySession> s, int role, Stream stream,
                                std::vector<std::uint8_t> early) {
    s->strand_check.check();
    auto me = std::make_shared<Leg>(std::move(stream));
    s->legs[role] = me;
    const int other = 1 - role;
    if (s->legs[other] && !s->legs[other]->closed) {
      s->paired = true;
      s->legs[other]->watchdog.cancel();
      s->signal.cancel();
      update([&](RelayRecord& r) { r.sessions[s->record].paired = true; });
    } else {
      asio::co_spawn(s->strand, watch_unpaired(s, me), asio::detached);
    }
    co_await pump(*s, *me, role, std::move(early));
    s->strand_check.check();
    me->closed = true;
    me->ended = true;
    s->signal.cancel();
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(s->sid);
      if (it != sessions.end() && it->second.lock() == s) sessions.erase(it);
    }
    // The peer gets what was forwarded to it, then the end.
    auto peer = s->legs[other];
    boost::system::error_code ignored;
    if (peer && !peer->closed) {
      peer->closed = true;
      beast::get_lowest_layer(peer->stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
      asio::steady_timer grace(s->strand, kDrainLimit);
      while (!peer->ended && asio::steady_timer::clock_type::now() < grace.expiry()) {
        s->signal.expires_at(grace.expiry());
        co_await s->signal.async_wait(use_nothrow);
      }
      s->signal.expires_at(asio::steady_timer::time_point::max());
      beast::get_lowest_layer(peer->stream).close();
    }
    beast::get_lowest_layer(me->stream).close();
    const bool all_gone = !peer || peer->ended;
    if (all_gone) update([&](RelayRecord& r) { r.sessions[s->record].ended = true; });
  }

  asio::awaitable<void> watch_unpaired(std::shared_ptr<RelaySession> s, std::shared_ptr<Leg> me) {
    me->watchdog.expires_after(options.unpaired_limit);
    co_await me->watchdog.async_wait(use_nothrow);
    s->strand_check.check();
    if (s->paired || me->closed) co_return;
    me->closed = true;
    beast::get_lowest_layer(me->stream).close();
    s->signal.cancel();
    update([&](RelayRecord& r) { r.sessions[s->record].unpaired_closed = true; });
  }

  // Reads a buffer's worth from `me`, waits for the peer, writes it all, reads again.
  asio::awaitable<void> pump(RelaySession& s, Leg& me, int role, std::vector<std::uint8_t> early) {
    std::vector<std::uint8_t> buf = std::move(early);
    std::size_t have = buf.size();
    buf.resize(std::max(buf.size(), options.leg_buffer));
    for (;;) {
      s.strand_check.check();
      if (have == 0) {
        beast::get_lowest_layer(me.stream).expires_after(options.idle_limit);
        auto [ec, n] = co_await remote::ws::gathered_read(
            me.stream, me.stream.next_layer(), std::span(buf.data(), options.leg_buffer));
        if (ec || n == 0 || me.closed) co_return;
        have = n;
        if (role == kHost && !s.paired) update([&](RelayRecord& r) { r.sessions[s.record].host_bytes_unpaired += n; });
      }
      while (!s.paired && !me.closed) co_await s.signal.async_wait(use_nothrow);
      s.strand_check.check();
      const auto& peer = s.legs[1 - role];
      if (me.closed || !peer || peer->closed) co_return;
      beast::get_lowest_layer(peer->stream).expires_after(kWriteLimit);
      const std::array<std::span<const std::uint8_t>, 1> parts{std::span(buf.data(), have)};
      if (co_await remote::ws::gathered_write(peer->stream, peer->stream.next_layer(), parts)) co_return;
      update([&](RelayRecord& r) {
        auto& rs = r.sessions[s.record];
        (role == kController ? rs.controller_to_host : rs.host_to_controller) += have;
      });
      have = 0;
    }
  }
};

std::size_t RelayRecord::accepted() const {
  return static_cast<std::size_t>(
      std::count_if(joins.begin(), joins.end(), [](const RelayJoin& j) { return j.status == 101; }));
}

std::size_t RelayRecord::refused() const { return joins.size() - accepted(); }

const RelaySessionRecord* RelayRecord::session(const std::string& sid) const {
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
    if (it->sid == sid) return &*it;
  return nullptr;
}

TestRelay::TestRelay(TestRelayOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.ca = m.options.ca ? m.options.ca : std::make_shared<const TestCa>("TaVo Test Relay Root");
  if (m.options.caps) json::write_record_text(m.caps_header, *m.options.caps);
  const TestCert cert = m.ca->issue(m.options.dns_names, {m.options.address});
  m.tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  m.tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  SSL_CTX_set_min_proto_version(m.tls.native_handle(), TLS1_2_VERSION);

  auto rt = Runtime::create(2, "tavo-test-relay");
  if (!rt) throw std::runtime_error("test relay: " + rt.error());
  m.runtime = std::move(*rt);
  m.executor = m.runtime->executor();
  try {
    tcp::acceptor acceptor(m.runtime->io());
    const tcp::endpoint ep(asio::ip::make_address(m.options.address), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    m.port = acceptor.local_endpoint().port();
    m.start_listener(std::move(acceptor));
    if (m.options.udp_echo) relay_diag::start_udp_echo(m.executor, m.options.address, m.port, m.options.diag_delay);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test relay: cannot listen: ") + e.what());
  }
}

TestRelay::~TestRelay() { impl_->runtime.reset(); }

std::uint16_t TestRelay::port() const { return impl_->port; }
std::string TestRelay::base_url() const {
  const auto& a = impl_->options.address;
  const bool v6 = asio::ip::make_address(a).is_v6();
  return "wss://" + (v6 ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}
std::string TestRelay::session_url(const std::string& sid) const { return base_url() + "/v1/relay/" + sid; }
const std::string& TestRelay::ca_pem() const { return impl_->ca->root_pem(); }

void TestRelay::allow(const std::string& sid, const std::string& role, const std::string& token) {
  if (role != "host" && role != "controller") throw std::invalid_argument("test relay: unknown role " + role);
  std::lock_guard lock(impl_->mu);
  impl_->allowed.insert({sid, role == "host" ? kHost : kController, token});
}

void TestRelay::script_peer_lists(std::vector<unsigned> statuses) {
  std::lock_guard lock(impl_->mu);
  impl_->directory.scripted_peer_lists.insert(impl_->directory.scripted_peer_lists.end(), statuses.begin(),
                                              statuses.end());
}

RelayRecord TestRelay::record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

bool TestRelay::wait_for(const std::function<bool(const RelayRecord&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->rec); });
}

}  // namespace tavo::test

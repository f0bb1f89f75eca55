/*
 * Runs an HTTP/1.1 server inside the test process, with a TLS listener and, on request, a plain
 * and a control listener. Each accepted socket gets a strand and a coroutine of its own. On the
 * TLS and plain listeners a request is recorded, then answered by a matching script, by the
 * signalling service or by the account state, in that order; a signalling upgrade takes the
 * connection over. Scripts and record are shared with the test's threads under one mutex. Keys,
 * state and TLS settings have to be ready before the first listener starts, and the runtime has to
 * stop before they go.
 */
#include "support/test_cloud/test_cloud.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "base/use_nothrow.hpp"
#include "support/test_ca.hpp"
#include "support/test_cloud/cloud_state.hpp"
#include "support/test_cloud/cloud_stream.hpp"
#include "support/test_cloud/control.hpp"
#include "support/test_cloud/signal_service.hpp"

namespace tavo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Going over this limit is answered with 431, going over the body limit below with 413, and the
// connection ends in both cases.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
// Set anew before each request is read, so it covers the wait for the request together with its
// arrival.
constexpr auto kIdleLimit = 30s;
// Restarted for each call of `write_bytes`: a body sent in pieces has this long for each piece,
// not for the whole reply.
constexpr auto kWriteLimit = 30s;
constexpr auto kHandshakeLimit = 5s;

// Compares header names and the like without regard to ASCII case. The sizes are compared first
// because std::equal would otherwise read past the end of a shorter `b`, and the casts are needed
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const std::vector<CloudHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const CloudHeader& h) { return iequals(h.name, name); });
}

// The standard reason phrase for a status. A code that Beast does not know gives an empty one, and
// the status line then ends in the space after the code, as HTTP allows.
std::string reason_of(unsigned status) {
  const auto s = http::int_to_status(status);
  if (s == http::status::unknown) return {};
  return std::string(http::obsolete_reason(s));
}

// The reply as bytes, and whether the connection must close after it (no framing, or
// the script asked for it).
struct Wire {
  std::string head;
  std::string body;
  bool close = false;
};

// Turns a reply into bytes and settles how the peer finds the end of the body. A Content-Length or
// Transfer-Encoding among the script's own headers is sent as it stands and not compared with the
// body. Otherwise the length is added if the reply wants one, for example 11 for {"ok":true}.
// Without either, closing the connection marks the end.
Wire wire_of(const ScriptedReply& r) {
  Wire w;
  w.head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason.value_or(reason_of(r.status)) + "\r\n";
  for (const auto& h : r.headers) w.head += h.name + ": " + h.value + "\r\n";
  // These statuses have no body by definition, so they count as framed and get no length.
  const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
  bool framed = bodiless || has_header(r.headers, "Content-Length") || has_header(r.headers, "Transfer-Encoding");
  if (!framed && r.content_length) {
    w.head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    framed = true;
  }
  w.head += "\r\n";
  w.body = r.body;
  // Only a header whose whole value is "close", in any case, counts; a list that merely contains
  // it does not.
  for (const auto& h : r.headers)
    if (iequals(h.name, "Connection") && iequals(h.value, "close")) w.close = true;
  // Without framing the peer would go on waiting for more body if the connection stayed open.
  if (!framed) w.close = true;
  return w;
}

std::string host_in_url(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

// ---- records and replies ------------------------------------------------------------

std::string_view RecordedRequest::path() const {
  // Without a query find gives npos and substr takes the whole target. The view points into
  // `target`, so it is valid only as long as this record.
  return std::string_view(target).substr(0, target.find('?'));
}

// For "/a?x=1" this is "x=1". A target without "?" and one that ends in "?" both give an empty
// view.
std::string_view RecordedRequest::query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// The first header of that name in order of arrival; `header_count` shows whether there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const CloudHeader& h) { return iequals(h.name, name); }));
}

ScriptedReply ScriptedReply::json(unsigned status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::text(unsigned status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

bool route_matches(std::string_view route, std::string_view method, std::string_view path) {
  const auto space = route.find(' ');
  if (space == std::string_view::npos || route.substr(0, space) != method) return false;
  std::string_view pattern = route.substr(space + 1);
  // "*" takes any run without "/": match segment by segment, backtracking within one.
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_s = 0;
  while (s < path.size()) {
    // Notes where the star stands and where its run begins, and first tries the star as an empty
    // run.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_s = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos && path[star_s] != '/') {
      p = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The path is used up here, so the match holds only if nothing but stars was left of the
  // pattern.
  return p == pattern.size();
}

// ---- the server ----------------------------------------------------------------------

struct TestCloud::Impl {
  TestCloudOptions options;
  // Shared, because the options may bring a root that is used elsewhere too.
  std::shared_ptr<const TestCa> ca;
  std::string authority_seed_hex;
  std::string authority_pubkey_hex;
  std::unique_ptr<cloud::CloudState> state;
  // Built on a reference to `state`, so it is declared after it and destroyed before it.
  std::unique_ptr<cloud::SignalService> signal;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // The ports stay 0 for a listener that is not running.
  std::uint16_t https_port = 0;
  std::uint16_t plain_port = 0;
  std::uint16_t control_port = 0;

  mutable std::mutex mu;  // scripts and record
  // Mutable like the mutex, because the const waiting functions use both.
  mutable std::condition_variable recorded;
  // A list and not a map: routes may overlap through their stars, and the one scripted first is
  // asked first.
  std::vector<std::pair<std::string, std::deque<ScriptedReply>>> scripts;
  std::vector<RecordedRequest> record;

  // Shared by all listeners, the control listener too, so the ids in the record are unique but may
  // have gaps.
  std::atomic<std::uint64_t> next_connection{1};
  // Counts completed handshakes, while `tls_connections` counts accepted sockets; the difference
  // is handshakes that failed or are still going on.
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> tls_connections{0};
  std::atomic<std::uint64_t> plain_connections{0};

  // Last: its drop ends every task (and the sockets they own) before the rest goes.
  std::unique_ptr<Runtime> runtime;
  // Its executor, set once before anything runs: the workers read this, never `runtime`,
  // which the destructor resets while they finish.
  asio::any_io_executor executor;

  // Takes the next scripted reply out of its queue, so each is used once. A route whose queue is
  // empty is passed over, and a later route that also matches gets its turn. The reply is moved
  // out under the lock and sent without it, so a slow reply does not hold up other connections.
  std::optional<ScriptedReply> take_script(std::string_view method, std::string_view path) {
    std::lock_guard lock(mu);
    for (auto& [route, queue] : scripts) {
      if (queue.empty() || !route_matches(route, method, path)) continue;
      ScriptedReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    return std::nullopt;
  }

  // The lock is released before waiters are woken, so they do not run straight into it.
  void push_record(RecordedRequest r) {
    {
      std::lock_guard lock(mu);
      record.push_back(std::move(r));
    }
    recorded.notify_all();
  }

  // Binds to port 0, which lets the system pick a free port; the constructor reads it back from
  // the acceptor. The calls without an error code throw, and the constructor turns that into its
  // own error. As the socket is listening on return, a client can connect before the accept loop
  // has run.
  tcp::acceptor listen(const std::string& address) {
    tcp::acceptor acceptor(runtime->io());
    const tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    return acceptor;
  }

  // `kind` picks the handler of the accepted sockets: 0 for TLS, 1 for plain, anything else for
  // control. The loop takes the acceptor by value and so keeps it open for as long as it runs.
  void start_listener(tcp::acceptor acceptor, int kind) {
    asio::co_spawn(acceptor.get_executor(), accept_loop(std::move(acceptor), kind), asio::detached);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor, int kind) {
    for (;;) {
      // Each connection gets a strand of its own, so its handlers do not overlap, while different
      // connections can be served at the same time.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_nothrow);
      if (ec) {
        // The acceptor was closed or the runtime is stopping. Any other error is treated as
        // passing.
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or a connection reset before accept: try the next one.
        asio::steady_timer pause(acceptor.get_executor(), 10ms);
        // The pause keeps an error that persists from turning the loop into a busy one.
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      // Replies go out as written: a TLS flight in several records must not wait for the
      // peer's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const std::uint64_t id = next_connection++;
      // Fetched before the socket is moved into the handler, because the order in which call
      // arguments are evaluated is not fixed.
      auto ex = socket.get_executor();
      if (kind == 0) {
        ++tls_connections;
        asio::co_spawn(ex, serve_tls(std::move(socket), id), asio::detached);
      } else if (kind == 1) {
        ++plain_connections;
        asio::co_spawn(ex, serve_plain(std::move(socket), id), asio::detached);
      } else {
        asio::co_spawn(ex, serve_control(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::uint64_t id) {
    // Read first, while the socket is still here; the next line moves it into the stream.
    const std::string peer = peer_of(socket);
    auto stream = cloud::CloudStream::tls(std::move(socket), tls);
    stream.expires_after(kHandshakeLimit);
    auto [ec] = co_await stream.async_handshake(use_nothrow);
    // A failed or late handshake ends the connection without a reply. It has been counted as a
    // connection, but not as a handshake.
    if (ec) co_return;
    ++handshakes;
    co_await serve(stream, id, true, stream.alpn(), peer);
  }

  asio::awaitable<void> serve_plain(tcp::socket socket, std::uint64_t id) {
    const std::string peer = peer_of(socket);
    auto stream = cloud::CloudStream::plain(std::move(socket));
    co_await serve(stream, id, false, "", peer);
  }

  static std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
  }

  // Writes everything or reports false. Only a view is held across the wait, so the caller has to
  // keep the bytes alive until this returns, as awaiting it directly does.
  static asio::awaitable<bool> write_bytes(cloud::CloudStream& stream, std::string_view bytes) {
    if (bytes.empty()) co_return true;
    stream.expires_after(kWriteLimit);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    co_return !ec;
  }

  // Sends a scripted reply; false when the connection must end.
  asio::awaitable<bool> send_scripted(cloud::CloudStream& stream, const ScriptedReply& r) {
    // The hook runs on the connection's own coroutine and before the delay, so a test can change
    // things between the arrival of a request and its reply.
    if (r.before_reply) r.before_reply();
    if (r.delay > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, r.delay);
      co_await timer.async_wait(use_nothrow);
    }
    const Wire w = wire_of(r);
    // Counts bytes from the start of the status line, so the cut can fall inside the head: 10
    // bytes of a 200 reply are "HTTP/1.1 2". A value of 0 closes without sending anything, and one
    // beyond the end sends the whole reply before the close.
    if (r.close_after) {
      const std::string all = w.head + w.body;
      co_await write_bytes(stream, std::string_view(all).substr(0, std::min(*r.close_after, all.size())));
      // No TLS close_notify and no rest of the reply: the peer sees the connection cut
      // after the bytes that did go out (a reset could discard those unread).
      stream.close();
      co_return false;
    }
    if (!co_await write_bytes(stream, w.head)) co_return false;
    // Zero means the body goes out in one piece; the loop below would not advance with it.
    if (r.trickle_bytes == 0) {
      if (!co_await write_bytes(stream, w.body)) co_return false;
    } else {
      // A body of 10 bytes with pieces of 4 goes out as 4, 4 and 2, with a pause before each
      // piece, the first included.
      for (std::size_t at = 0; at < w.body.size(); at += r.trickle_bytes) {
        asio::steady_timer pause(co_await asio::this_coro::executor, r.trickle_interval);
        co_await pause.async_wait(use_nothrow);
        if (!co_await write_bytes(stream, std::string_view(w.body).substr(at, r.trickle_bytes))) co_return false;
      }
    }
    // A reply that announced the close, or that has no other end mark, must be followed by one.
    co_return !w.close;
  }

  asio::awaitable<void> serve(cloud::CloudStream& stream, std::uint64_t id, bool is_tls, std::string alpn,
                              std::string peer) {
    // Lives across requests, because a read can bring in the beginning of the next request, which
    // has to be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHead);
      parser.body_limit(kMaxBody);
      stream.expires_after(kIdleLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      // The rest of the oversized request is still unread, so the connection cannot be used for
      // another one. Such a request is answered but does not enter the record.
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        const auto status = ec == http::error::body_limit ? 413u : 431u;
        // The length in the head is computed from the first literal and the body is the second, so
        // the two texts have to stay identical.
        co_await write_bytes(stream, wire_of(ScriptedReply::json(status, R"({"error":"request too large"})")).head +
                                         R"({"error":"request too large"})");
        break;
      }
      // A peer that has closed, a timeout and a malformed request all end the connection without
      // an answer.
      if (ec) break;
      const auto& msg = parser.get();
      RecordedRequest rec;
      rec.connection = id;
      rec.tls = is_tls;
      rec.alpn = alpn;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& f : msg) rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      rec.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      const std::string_view path = std::string_view(rec.target).substr(0, rec.target.find('?'));
      // Scripts come before everything else, so one for the signalling path answers an upgrade
      // request as plain HTTP.
      auto scripted = take_script(rec.method, path);
      rec.scripted = scripted.has_value();
      // A copy is recorded, since `rec` is still needed: the answers below refer to its headers
      // and target.
      RecordedRequest copy = rec;
      // Recorded before the reply goes out, so a test that has received its reply finds the
      // request in the record.
      push_record(std::move(copy));
      if (scripted) {
        if (!co_await send_scripted(stream, *scripted) || !keep_alive) break;
        continue;
      }
      if (cloud::SignalService::is_signal_path(rec.target) && beast::websocket::is_upgrade(msg)) {
        // The connection is the signalling session's from here on.
        co_await signal->serve(std::move(stream), cloud::UpgradeRequest{rec.target, rec.headers});
        // Returns without the orderly finish at the end, because the stream has been moved away.
        co_return;
      }
      const cloud::Request request{rec.method, rec.target, &rec.headers, rec.body, peer};
      // The signalling service gets the first look, and an empty result leaves the request to the
      // account state.
      auto own = signal->handle(request);
      const cloud::Answer a = own ? std::move(*own) : state->handle(request);
      // Told before the reply is written and whoever gave the answer, so consequences such as a
      // sign-out do not depend on the client reading its reply.
      signal->answered(request, a);
      ScriptedReply r = ScriptedReply::json(a.status, a.body);
      // Confirms the close that the client asked for.
      if (!keep_alive) r.headers.push_back({"Connection", "close"});
      if (!co_await send_scripted(stream, r) || !keep_alive) break;
    }
    co_await stream.async_finish(use_nothrow);
  }

  // Serves the control port. Nothing here is scripted or recorded, so control traffic does not
  // show up in what a test sees as requests. Bodies may be larger than on the other listeners, and
  // a request over the limit ends the connection without a reply.
  asio::awaitable<void> serve_control(tcp::socket socket) {
    auto stream = cloud::CloudStream::plain(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHead);
      parser.body_limit(16 * 1024 * 1024);
      stream.expires_after(kIdleLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (ec) break;
      const auto& msg = parser.get();
      // Runs with no lock held, since the handler works through the public methods of the cloud,
      // and several of those take the mutex.
      const auto [status, body] = control::handle(*owner, std::string(msg.method_string()),
                                                  std::string(msg.target()), msg.body());
      ScriptedReply r = ScriptedReply::json(status, body);
      if (!msg.keep_alive()) r.headers.push_back({"Connection", "close"});
      if (!co_await send_scripted(stream, r) || !msg.keep_alive()) break;
    }
    co_await stream.async_finish(use_nothrow);
  }

  // Set in the constructor before a listener starts, so the control coroutines find it in place.
  TestCloud* owner = nullptr;
};

// Sets up keys, state, signalling and TLS first and opens the listeners last, because a connection
// can be served as soon as a listener has started. Errors are thrown, so a constructed cloud is
// one that is listening.
TestCloud::TestCloud(TestCloudOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.owner = this;
  m.options = std::move(options);
  m.ca = m.options.ca ? m.options.ca : std::make_shared<const TestCa>("TaVo Test Cloud Root");
  // A new key pair for each cloud, so what one cloud signs does not verify under the key of
  // another.
  auto key = ed25519_generate();
  if (!key) throw std::runtime_error("test cloud: " + key.error());
  m.authority_seed_hex = hex_encode(key->seed.span());
  m.authority_pubkey_hex = hex_encode(key->public_key);
  m.state = std::make_unique<cloud::CloudState>(m.options, m.authority_seed_hex, m.authority_pubkey_hex);
  m.signal = std::make_unique<cloud::SignalService>(*m.state, m.authority_seed_hex);

  std::vector<std::string> ips;
  // Left out on request, so a test can see how a client takes a certificate that does not cover
  // the address it connected to.
  if (m.options.address_in_certificate) ips.push_back(m.options.address);
  const TestCert cert = m.options.expired_certificate ? m.ca->issue_expired(m.options.dns_names, ips)
                                                      : m.ca->issue(m.options.dns_names, ips);
  m.tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  m.tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  SSL_CTX_set_min_proto_version(m.tls.native_handle(), TLS1_2_VERSION);
  // Chooses "http/1.1" when the client offers it, and no protocol otherwise.
  SSL_CTX_set_alpn_select_cb(
      m.tls.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
         void*) -> int {
        // One entry in ALPN's list form: the length 8, then the eight characters of "http/1.1". It
        // is static because the selected name points into it and is still read after the callback
        // has returned.
        static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        // Without a common protocol OpenSSL still fills in a fallback choice, so the result code
        // decides, not the pointer. NOACK then lets the handshake go on without a protocol.
        if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);

  auto rt = Runtime::create(2, "tavo-test-cloud");
  if (!rt) throw std::runtime_error("test cloud: " + rt.error());
  m.runtime = std::move(*rt);
  // Stored before the first listener starts, since the accept loop makes its strands from it.
  m.executor = m.runtime->executor();
  try {
    auto https = m.listen(m.options.address);
    // The port has to be known before the next line, which builds the cloud's own address from it,
    // and both come before the first request can be answered.
    m.https_port = https.local_endpoint().port();
    m.state->set_own_origin(base_url());
    m.start_listener(std::move(https), 0);
    if (m.options.plain_listener) {
      auto plain = m.listen(m.options.address);
      m.plain_port = plain.local_endpoint().port();
      m.start_listener(std::move(plain), 1);
    }
    if (m.options.control_port) {
      // Stays on the loopback address, whatever address the options give the other listeners.
      auto control = m.listen("127.0.0.1");
      m.control_port = control.local_endpoint().port();
      m.start_listener(std::move(control), 2);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test cloud: cannot listen: ") + e.what());
  }
}

// The runtime is dropped by hand while all other members still stand. Left to member order,
// `executor`, which is declared after it, would be gone while workers could still read it.
TestCloud::~TestCloud() { impl_->runtime.reset(); }

std::uint16_t TestCloud::https_port() const { return impl_->https_port; }
std::uint16_t TestCloud::plain_port() const { return impl_->plain_port; }
std::uint16_t TestCloud::control_port() const { return impl_->control_port; }
std::string TestCloud::base_url() const {
  return "https://" + host_in_url(impl_->options.address) + ":" + std::to_string(impl_->https_port);
}
// Useful only with the plain listener switched on; otherwise the port in it is 0.
std::string TestCloud::plain_base_url() const {
  return "http://" + host_in_url(impl_->options.address) + ":" + std::to_string(impl_->plain_port);
}
const std::string& TestCloud::ca_pem() const { return impl_->ca->root_pem(); }
const std::string& TestCloud::authority_pubkey_hex() const { return impl_->authority_pubkey_hex; }
const std::string& TestCloud::authority_seed_hex() const { return impl_->authority_seed_hex; }

std::string TestCloud::add_account(const std::string& email, const std::string& password,
                                   const std::string& display_name) {
  return impl_->state->add_account(email, password, display_name);
}

// An unknown account is a mistake in the test, so it throws and leaves callers no empty result to
// check. `add_mesh_devices` and `set_policy` do the same.
proto::cloud::CloudLoginResponse TestCloud::sign_in_device(const std::string& email, const TestDevice& device) {
  auto r = impl_->state->sign_in_device(email, device);
  if (!r) throw std::runtime_error("test cloud: no account " + email);
  return std::move(*r);
}

std::size_t TestCloud::add_mesh_devices(const std::string& email,
                                        const std::vector<proto::cloud::MeshDeviceRegistration>& devices, bool online) {
  const auto count = impl_->state->add_mesh_devices(email, devices, online);
  if (!count) throw std::runtime_error("test cloud: no account " + email);
  return *count;
}

void TestCloud::set_policy(const std::string& email, const std::string& policy_json) {
  // Parsed first, so text that is not JSON is reported as such and the account's policy stays as
  // it was.
  auto policy = json::RawJson::parse(policy_json);
  if (!policy) throw std::runtime_error("test cloud: policy: " + policy.error());
  if (!impl_->state->set_policy(email, std::move(*policy))) throw std::runtime_error("test cloud: no account " + email);
}

std::optional<std::string> TestCloud::reset_code(const std::string& email) const {
  return impl_->state->reset_code(email);
}

bool TestCloud::add_feedback_reply(const std::string& feedback_id, const std::string& responder,
                                   const std::string& text) {
  return impl_->state->add_feedback_reply(feedback_id, responder, text);
}

std::optional<std::string> TestCloud::feedback_submitter(const std::string& feedback_id) const {
  return impl_->state->feedback_submitter(feedback_id);
}

std::vector<std::string> TestCloud::crash_report_bodies() const { return impl_->state->crash_report_bodies(); }
std::vector<SessionLogEntry> TestCloud::session_log() const { return impl_->state->session_log(); }
std::vector<std::string> TestCloud::device_ids(const std::string& email) const {
  return impl_->state->device_ids(email);
}
void TestCloud::set_next_qr(std::string qr_id, std::string secret) {
  impl_->state->set_next_qr(std::move(qr_id), std::move(secret));
}
void TestCloud::advance_clock(std::chrono::milliseconds delta) { impl_->state->advance_clock(delta.count()); }
std::uint64_t TestCloud::now_ms() const { return impl_->state->now_ms(); }
void TestCloud::set_release(std::string product, std::string platform, std::string body) {
  impl_->state->set_release(std::move(product), std::move(platform), std::move(body));
}
void TestCloud::set_changelogs(std::string product, std::vector<proto::cloud::PublicChangelogEntry> entries) {
  impl_->state->set_changelogs(std::move(product), std::move(entries));
}

void TestCloud::add_resolvable_peer(proto::cloud::MeshNodeSummary node) {
  impl_->state->add_resolvable_peer(std::move(node));
}

void TestCloud::attach_relay(TestRelay& relay) { impl_->signal->attach_relay(relay); }
std::vector<proto::cloud::OfficialRelayNodeCert> TestCloud::relay_certs() const { return impl_->signal->relay_certs(); }
void TestCloud::set_network_profile(std::optional<proto::records::DynamicNetworkProfile> profile) {
  impl_->signal->set_network_profile(std::move(profile));
}
const std::string& TestCloud::endpoint_root_pubkey_hex() const { return impl_->signal->endpoint_root_pubkey_hex(); }
proto::cloud::SignedCloudEndpointDirective TestCloud::sign_endpoint_directive(std::string primary,
                                                                              std::vector<std::string> fallbacks,
                                                                              std::uint64_t issued_at_ms,
                                                                              std::uint64_t expires_at_ms) const {
  return impl_->signal->sign_endpoint_directive(std::move(primary), std::move(fallbacks), issued_at_ms, expires_at_ms);
}
bool TestCloud::push_signal(const std::string& device_id, const proto::cloud::SignalEnvelope& envelope) {
  return impl_->signal->push(device_id, envelope);
}
void TestCloud::queue_signal_hostility(SignalHostility hostility) { impl_->signal->queue_hostility(hostility); }
bool TestCloud::make_signal_hostile(const std::string& device_id, SignalHostility hostility) {
  return impl_->signal->make_hostile(device_id, hostility);
}
bool TestCloud::drop_signal(const std::string& device_id) { return impl_->signal->drop(device_id); }
bool TestCloud::end_held_signal_upgrade(std::chrono::milliseconds limit) {
  return impl_->signal->end_held_upgrade(limit);
}
bool TestCloud::signal_connected(const std::string& device_id) const { return impl_->signal->connected(device_id); }
SignalRecord TestCloud::signal_record(const std::string& device_id) const { return impl_->signal->record(device_id); }
bool TestCloud::wait_for_signal(const std::string& device_id, const std::function<bool(const SignalRecord&)>& done,
                                std::chrono::milliseconds limit) const {
  return impl_->signal->wait_for(device_id, done, limit);
}

void TestCloud::script(const std::string& route, ScriptedReply reply) { script(route, std::vector{std::move(reply)}); }

// Replies for a route that has been scripted before go to the end of its queue. Routes are
// compared as text here, so two patterns that match the same paths keep separate queues. A used-up
// route keeps its place in the list, and with it its precedence when it is scripted again.
void TestCloud::script(const std::string& route, const std::vector<ScriptedReply>& replies) {
  std::lock_guard lock(impl_->mu);
  for (auto& [r, queue] : impl_->scripts) {
    if (r != route) continue;
    queue.insert(queue.end(), replies.begin(), replies.end());
    return;
  }
  impl_->scripts.emplace_back(route, std::deque<ScriptedReply>(replies.begin(), replies.end()));
}

// Looks the route up by its exact text. A route that was never scripted and one that is used up
// both give 0.
std::size_t TestCloud::scripted_left(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [r, queue] : impl_->scripts)
    if (r == route) return queue.size();
  return 0;
}

void TestCloud::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

// Returns a copy, so the caller can go through it while requests keep coming in.
std::vector<RecordedRequest> TestCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

// The route may contain stars, and the query of a request plays no part in the match.
std::vector<RecordedRequest> TestCloud::requests_to(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record)
    if (route_matches(route, r.method, r.path())) out.push_back(r);
  return out;
}

// Counts what is in the record at the moment, so after `clear_record` the count starts again from
// 0. It returns at once if enough is there already, and false if the limit passes first.
bool TestCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, limit, [&] { return impl_->record.size() >= count; });
}

void TestCloud::clear_record() {
  std::lock_guard lock(impl_->mu);
  impl_->record.clear();
}

// The counters are atomic and read without the mutex, so they may run ahead of the record: a
// connection is counted before its first request arrives.
std::uint64_t TestCloud::tls_handshakes() const { return impl_->handshakes; }
std::uint64_t TestCloud::tls_connections() const { return impl_->tls_connections; }
std::uint64_t TestCloud::plain_connections() const { return impl_->plain_connections; }

}  // namespace tavo::test

/*
 * Serves the page, its commands and its events over HTTP on a loopback port. start_web_shell()
 * opens the listener and starts accept_loop(), which gives an admitted peer a ticket, a strand and
 * a handle_connection() coroutine. That coroutine takes requests in turn, asks route_request()
 * about each, and answers with an asset, a token or a command's result, or hands the connection to
 * run_events(). WebShell::emit() queues messages on the registered EventPages, and each page's own
 * writer sends them. The parts share one State, which lives as long as any coroutine or WebShell
 * holds it.
 */
#include "app/shell/web_shell.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include "app/base/connection_shares.hpp"
#include "app/shell/access_table.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/frontend_assets.hpp"
#include "app/shell/launch_session.hpp"
#include "app/shell/request_gate.hpp"
#include "base/async.hpp"
#include "base/strand_check.hpp"
#include "base/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "base/waker.hpp"
#include "remote/net/asio_util.hpp"
#include "remote/net/socket_stream.hpp"
#include "remote/net/text_util.hpp"
#include "remote/ws/connection.hpp"
#include "remote/ws/server_upgrade.hpp"

namespace tavo::app::shell {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace net = remote::net;
namespace ws = remote::ws;

constexpr std::size_t kReadChunk = 16 * 1024;
// Close codes of the events socket.
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kClosePolicy = 1008;
// The page calling commands is the one window of this platform.
constexpr std::string_view kMainWindow = "main";
const net::IoError kAuthTimedOut{net::IoErrorKind::timed_out, "events authentication timed out"};

// A status not listed goes out with the reason "Error", so a new refusal code needs a line here to
// be named.
std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// One page's events socket: a queue that emit() fills from any thread and the page's
// writer drains on the page's strand. The page's reader hands the writer what must be
// written back (the answer to a ping, the close of a socket that ended).
struct EventPage {
  // Set before the page is registered, since the methods below poke it without a check. They poke
  // after letting go of mu, so the woken writer need not wait for it.
  std::shared_ptr<Waker> waker;
  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> queue;
  // Bytes waiting in queue; what the writer has already taken out for sending no longer counts.
  std::size_t queued_bytes = 0;
  bool cut = false;  // fell behind its budget, or the shell stops
  std::optional<std::string> pong;          // the data of the latest ping not answered yet
  bool reader_done = false;                 // the page said goodbye, broke the protocol or left
  std::optional<std::uint16_t> close_code;  // when it did: the close to answer with

  void answer_ping(std::string data) {
    {
      std::lock_guard lock(mu);
      // Overwrites a ping that is still unanswered: one pong for the latest is enough under the
      // WebSocket protocol, and a flood of pings cannot grow a queue.
      pong = std::move(data);
    }
    waker->poke();
  }
  void reader_ended(std::optional<std::uint16_t> code) {
    {
      std::lock_guard lock(mu);
      reader_done = true;
      close_code = code;
    }
    waker->poke();
  }

  void push(const std::shared_ptr<const std::string>& message, std::size_t budget) {
    {
      std::lock_guard lock(mu);
      if (cut) return;
      // With a budget of 100 bytes and 80 queued, a message of 30 makes 110 and cuts the page off.
      // The backlog is dropped whole, because events with a gap would mislead the page; the writer
      // then closes the socket.
      if (queued_bytes + message->size() > budget) {
        cut = true;
        queue.clear();
        queued_bytes = 0;
      } else {
        queued_bytes += message->size();
        queue.push_back(message);
      }
    }
    waker->poke();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      // Leaves the queue as it is, so the writer still sends what was waiting before it closes.
      cut = true;
    }
    waker->poke();
  }
};

// One accepted connection and its place among the shell's connections.
struct ConnectionTicket {
  asio::any_io_executor strand;
  StrandCheck strand_check;  // bound to `strand`
  // A bare copy of the socket's descriptor, not an owner. Its number may be given to another file
  // once the socket closes, so it must not be used after released is set.
  int fd = -1;
  ConnectionShares::Place place;  // untrusted until it shows the page's token
  bool released = false;  // on the strand: its connection let go of the socket
};

}  // namespace

struct WebShell::State {
  AssetTable assets;
  CommandAccessTable access;
  std::string stored_policy;
  std::string product_name, package_version, identifier;
  LaunchSessions sessions;
  WebShellOptions options;
  ShellAuthority authority;
  // Set once by stop() and never cleared. run_events() reads it after registering its page,
  // accept_loop() after each accept.
  std::atomic<bool> stopped{false};

  std::shared_ptr<ConnectionShares> shares;

  // Once accept_loop() runs, the acceptor is used on acceptor_strand, which is why stop() posts
  // its close there.
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::any_io_executor acceptor_strand;

  // Guards the list alone. Where both locks are needed, this one is taken before a page's mu.
  mutable std::mutex pages_mu;
  // Weak, so the list does not keep a page alive: its writer and reader own it, and ended entries
  // are swept by register_page().
  std::vector<std::weak_ptr<EventPage>> pages;

  State(AssetTable a, CommandAccessTable acl, LaunchSessions s) : assets(std::move(a)), access(std::move(acl)), sessions(std::move(s)) {}
};

namespace {

using State = WebShell::State;

// The connection showed the page's token: it holds a place that no newcomer takes.
void mark_page_connection(State&, ConnectionTicket& ticket) { ticket.place.trust(); }

// Gives the connection's place back when the connection ends.
struct ConnectionSlot {
  std::shared_ptr<State> st;
  std::shared_ptr<ConnectionTicket> ticket;
  ~ConnectionSlot() {
    // Runs on the connection's strand. A displacement posted earlier but run later finds the flag
    // and leaves the descriptor alone.
    ticket->released = true;
    ticket->place = {};
  }
};

// Takes a place for a new connection: none when the page's own connections fill the shell.
// A connection without a token beyond its share displaces the oldest one without a token,
// which is ended on its own strand (shut down, so that whatever it waits for fails).
bool take_place(State& st, const std::shared_ptr<ConnectionTicket>& ticket) {
  // The callback holds the ticket weakly, so it does not keep an ended connection's ticket alive.
  ticket->place = st.shares->take([weak = std::weak_ptr(ticket)] {
    const auto displaced = weak.lock();
    if (!displaced) return;
    // The displacement is asked for while another connection is being accepted; posting brings it
    // to the strand where fd and released may be read.
    asio::post(displaced->strand, [displaced] {
      // On the connection's strand: its socket is still open unless it already ended.
      displaced->strand_check.check();
      // Shut down and not closed: the socket object still owns the descriptor, and the read or
      // write under way fails, which makes the connection's coroutine end by its normal path.
      if (!displaced->released) ::shutdown(displaced->fd, SHUT_RDWR);
    });
  });
  return static_cast<bool>(ticket->place);
}

struct Response {
  int status = 200;
  std::string_view content_type = "text/plain; charset=utf-8";
  std::string body;
  // Must point to memory that outlives the write, such as an asset in State.
  std::string_view body_view;  // when set, served from memory without a copy
  std::string csp;
  std::string_view cache = "no-store";
  bool close = false;
  bool head_only = false;
};

Response text_response(int status, std::string text, bool close = false) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.close = close;
  return r;
}

// The length comes as an argument and not from the response, because the body may be in either of
// two members.
void append_head(std::string& out, const Response& r, std::size_t length) {
  // Clearing keeps the string's capacity, so one buffer serves all responses of a connection.
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason_of(r.status);
  out += "\r\nContent-Type: ";
  out += r.content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\nX-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
         "Referrer-Policy: no-referrer\r\nCache-Control: ";
  out += r.cache;
  if (!r.csp.empty()) {
    out += "\r\nContent-Security-Policy: ";
    out += r.csp;
  }
  out += r.close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
}

asio::awaitable<bool> write_response(net::WsStream& stream, std::string& head, const Response& r) {
  // An empty asset falls back to body, which is empty as well, so the length is 0 either way.
  const std::string_view body = r.body_view.empty() ? std::string_view(r.body) : r.body_view;
  append_head(head, r, body.size());
  // A HEAD answer sends no body but still states the length that GET would have. The spans point
  // into head and r, so both must live until the write ends; a temporary Response within the
  // caller's co_await expression does.
  auto written =
      co_await stream.write_all(net::as_bytes_span(head), r.head_only ? std::span<const std::uint8_t>{}
                                                                        : net::as_bytes_span(body));
  co_return written.has_value();
}

Response serve_asset(const State& st, const ShellRequestHead& head) {
  // The bridge script is the one shell path that route_request() lets through to here; page paths
  // take the other lookup.
  const ServedAsset* a = head.path.starts_with("/__tavo/") ? st.assets.find(head.path) : st.assets.lookup(head.path);
  if (a == nullptr) return text_response(404, "not found");
  Response r;
  r.content_type = a->content_type;
  r.head_only = head.method == "HEAD";
  // Lets the browser store the asset but makes it ask again before each use.
  r.cache = "no-cache";
  if (a->html) {
    // The global script hashes, then the page's own.
    std::vector<std::string> hashes = st.assets.script_hashes();
    // Hashes of this one page are added to a copy, so they do not end up in the policy of another
    // page.
    const auto own = st.assets.page_hashes(a->key);
    hashes.insert(hashes.end(), own.begin(), own.end());
    r.body = a->bytes;
    r.csp = page_policy(st.stored_policy, r.body, hashes, {});
  } else {
    // Not copied: the bytes belong to the asset table in State, which the connection holds while
    // it writes.
    r.body_view = a->bytes;
  }
  return r;
}

Response json_response(const boost::json::value& v) {
  Response r;
  r.content_type = "application/json";
  r.body = boost::json::serialize(v);
  return r;
}

// The shell's own commands, whose bodies must still be JSON objects.
Response run_plugin_command(State& st, const std::string& name, std::string_view body) {
  // The arguments are not used by any command below; parsing them serves to refuse a malformed
  // body with the same 400 as elsewhere.
  if (auto args = read_json_object_body(body); !args) return text_response(args.error().status, args.error().text);
  if (name == "plugin:app|name") return json_response(boost::json::string(st.product_name));
  if (name == "plugin:app|version" || name == "plugin:app|app_version")
    return json_response(boost::json::string(st.package_version));
  if (name == "plugin:app|identifier") return json_response(boost::json::string(st.identifier));
  return text_response(501, "CAPABILITY_UNSUPPORTED: " + name + " is not available in this shell");
}

// An application command gets its body as text: the handler reads it once, straight.
asio::awaitable<Response> run_command(State& st, const std::string& name, std::string args,
                                      const CallerIdentity& caller) {
  // Plugin names are answered here and never reach the application's handler, even when the shell
  // does not support them.
  if (is_plugin_command(name)) co_return run_plugin_command(st, name, args);
  if (!st.options.commands) co_return text_response(404, "Command " + name + " not found");
  // Two layers of outcome: an empty optional is an unknown command (404), an error inside it is a
  // command that failed (400), and a value is either raw bytes or JSON.
  std::optional<Result<CommandOutput>> out;
  // Left uncaught, an exception would end the connection's coroutine and the page would get no
  // answer at all.
  try {
    out = co_await st.options.commands(name, std::move(args), std::string(caller.window_label));
  } catch (const std::exception& e) {
    co_return text_response(500, std::string("command failed: ") + e.what());
  }
  if (!out) co_return text_response(404, "Command " + name + " not found");
  if (!*out) co_return text_response(400, std::move(out->error()));
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&**out)) {
    Response r;
    r.content_type = "application/octet-stream";
    r.body.assign(bytes->begin(), bytes->end());
    co_return r;
  }
  co_return json_response(std::get<boost::json::value>(**out));
}

// Reads the rest of a body of `length` bytes, part of which may already be in `buffer`.
asio::awaitable<std::optional<std::string>> read_body(net::WsStream& stream, ws::WsReadBuffer& buffer,
                                                      std::size_t length, Clock::time_point deadline) {
  std::string body;
  // The length was already held against the route's limit, so a client cannot make this reserve
  // more than that.
  body.reserve(length);
  while (body.size() < length) {
    // Bytes that arrived together with the head are used up first; the socket is read when none
    // are left.
    if (buffer.empty()) {
      // Looked at between reads. A read already waiting is bounded by the stream's own read
      // timeout, set in handle_connection().
      if (Clock::now() > deadline) co_return std::nullopt;
      auto room = buffer.prepare(kReadChunk);
      // Asks for no more than is missing. For a body of 20000 bytes with 100 already buffered, the
      // first read asks for 16384 and, if that is filled, the next for 3516.
      auto n = co_await stream.read_some(room.first(std::min(kReadChunk, length - body.size())));
      if (!n || *n == 0) co_return std::nullopt;
      buffer.commit(*n);
    }
    // The buffer can hold more than this body when the client sent its next request early; the
    // rest stays for the next head.
    const auto take = std::min(buffer.size(), length - body.size());
    body.append(reinterpret_cast<const char*>(buffer.data().data()), take);
    buffer.consume(take);
  }
  co_return body;
}

// Ends a connection so that the client reads what was written last: the write side
// closes first, and what the client still sends is read and dropped until it closes too
// (bounded), so no reset overtakes the last answer.
asio::awaitable<void> linger_close(net::WsStream& stream) {
  const net::IoError kLingered{net::IoErrorKind::timed_out, "close timed out"};
  if ((co_await stream.shutdown()).has_value()) {
    // One deadline for the whole wait, so a client that keeps sending cannot extend it.
    const auto deadline = Clock::now() + 2s;
    std::array<std::uint8_t, 4096> scratch{};
    for (;;) {
      auto n = co_await with_deadline(stream.read_some(scratch), deadline, kLingered);
      if (!n || *n == 0) break;
    }
  }
  stream.abort();
}

asio::awaitable<void> close_events(ws::WsConnection& conn, std::uint16_t code) {
  // Lingering makes sense if the close was sent; after a failure the connection is just dropped.
  if ((co_await conn.close(code)).has_value()) co_await linger_close(conn.stream());
  conn.stream().abort();
}

void register_page(State& st, const std::shared_ptr<EventPage>& page) {
  std::lock_guard lock(st.pages_mu);
  // Sweeping here keeps the list from growing with every reload of the page, and a closing page
  // need not take pages_mu.
  std::erase_if(st.pages, [](const auto& w) { return w.expired(); });
  st.pages.push_back(page);
}

// The close a reader's failure calls for: a frame that breaks the protocol (an unmasked
// one among them) is a protocol error; a socket that failed or ended gets none.
std::optional<std::uint16_t> close_for(const net::IoError& e) {
  if (e.kind == net::IoErrorKind::invalid_data) return kCloseProtocolError;
  return std::nullopt;
}

// The events socket after the upgrade: the token first, then events until the page or
// the shell goes away. Every client frame must be masked; pings are answered.
asio::awaitable<void> run_events(std::shared_ptr<State> st, net::WsStream stream, ws::WsReadBuffer buffer,
                                 std::shared_ptr<ConnectionTicket> ticket) {
  // Shared, because the reader coroutine started below uses the connection too. The limits are
  // those of the token message, since nothing larger is due yet, and buffer.data() passes on
  // frames that arrived right behind the upgrade request.
  auto conn = std::make_shared<ws::WsConnection>(
      std::move(stream), false,
      ws::WsLimits{.max_frame = kEventsAuthMessageMax, .max_message = kEventsAuthMessageMax, .masked_only = true},
      buffer.data());
  // Fixed once for the whole exchange: pings are answered below but do not win the client more
  // time.
  const auto deadline = Clock::now() + st->options.events_auth_deadline;
  std::optional<std::string> token;
  std::uint16_t refusal = kClosePolicy;
  for (;;) {
    // Asked before reading, because the token may already be in the buffer. An empty result means
    // that no whole frame is there yet.
    auto frame = conn->try_pop_frame();
    if (!frame) {
      if (frame.error().message == ws::kUnmaskedFrame) refusal = kCloseProtocolError;
      break;
    }
    if (*frame) {
      if ((*frame)->kind == ws::WsFrameKind::ping) {
        if (!(co_await conn->write_frame(ws::opcode::pong, (*frame)->bytes()))) break;
        continue;
      }
      // The first frame that is not a ping decides. Anything but a text frame with a token leaves
      // token empty and is refused below.
      if ((*frame)->kind == ws::WsFrameKind::text) token = token_of_first_event_message((*frame)->payload);
      break;
    }
    auto n = co_await with_deadline(conn->read_more(), deadline, kAuthTimedOut);
    if (!n || *n == 0) break;
  }
  // A timeout, a lost socket and a wrong token all end here, before the page is registered, so
  // none of them gets to see an event.
  if (!token || !st->sessions.token_matches(*token)) {
    co_await close_events(*conn, refusal);
    co_return;
  }
  mark_page_connection(*st, *ticket);
  // After the token the page has nothing to say; small frames only.
  conn->set_limits(ws::WsLimits{.max_frame = 4096, .max_message = 4096, .masked_only = true});
  // Created after the token was accepted, so open_event_pages() does not count sockets that are
  // still proving themselves.
  auto page = std::make_shared<EventPage>();
  page->waker = Waker::create(co_await asio::this_coro::executor);
  register_page(*st, page);
  // Must follow register_page(). stop() sets the flag and then walks the list, so either it finds
  // this page there or this line sees the flag; the other way round, a page could slip between the
  // two and stay open.
  if (st->stopped.load()) page->end();

  // Reads beside the writer loop on the same strand. It writes nothing itself but leaves pongs and
  // closes to the writer, so frames from two coroutines never mix. The pointers are passed as
  // parameters and not captured, because the lambda object is gone before the coroutine ends.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<ws::WsConnection> c, std::shared_ptr<EventPage> p) -> asio::awaitable<void> {
        for (;;) {
          auto f = co_await net::no_throw(c->read_frame());
          if (!f) {
            p->reader_ended(close_for(f.error()));
            co_return;
          }
          if (f->kind == ws::WsFrameKind::close) {
            p->reader_ended(kCloseNormal);
            co_return;
          }
          // Other frames are read and dropped; reading on is what lets a ping or a close be
          // noticed.
          if (f->kind == ws::WsFrameKind::ping) p->answer_ping(std::move(f->payload));
        }
      }(conn, page),
      asio::detached);

  const std::string ready = R"({"event":")" + std::string(kReadyEvent) + R"(","payload":null})";
  // Goes out before the queue is touched. The page is registered by now, so events emitted during
  // this write wait in the queue and follow it.
  bool ok = (co_await conn->write_text(ready)).has_value();
  while (ok) {
    std::deque<std::shared_ptr<const std::string>> batch;
    bool cut = false;
    bool reader_done = false;
    std::optional<std::string> pong;
    std::optional<std::uint16_t> close_code;
    {
      std::lock_guard lock(page->mu);
      // Takes the whole state in one short lock and writes without it, so a slow socket does not
      // hold up emit().
      batch.swap(page->queue);
      // The budget thus covers what piles up while a batch is being written: a page may have up to
      // one budget in flight and another one waiting.
      page->queued_bytes = 0;
      cut = page->cut;
      pong = std::exchange(page->pong, std::nullopt);
      reader_done = page->reader_done;
      close_code = page->close_code;
    }
    // Checked ahead of the batch: the page has left, so events taken from the queue are dropped.
    if (reader_done) {
      // Nothing more is read, so the close's own wait for the page may read.
      if (close_code) co_await close_events(*conn, *close_code);
      break;
    }
    for (const auto& m : batch) {
      if (!(ok = (co_await conn->write_text(*m)).has_value())) break;
    }
    if (ok && pong) ok = (co_await conn->write_frame(ws::opcode::pong, net::as_bytes_span(*pong))).has_value();
    if (!ok) break;
    // Comes after the batch, so events queued before stop() still go out. A page that fell behind
    // had its queue emptied in push().
    if (cut) {
      (void)co_await conn->close(kClosePolicy);
      break;
    }
    // False means that nobody poked for the whole interval. It is counted afresh on every turn, so
    // pings are sent on a quiet socket, and a ping that cannot be written reveals a dead one.
    if (!co_await page->waker->wait_until(Clock::now() + st->options.events_ping_interval)) {
      ok = (co_await conn->write_frame(ws::opcode::ping, {})).has_value();
    }
  }
  // The reader may hold the page a little longer, so it is marked as cut: push() then skips it and
  // open_event_pages() does not count it.
  page->end();
  // Makes the reader's pending read fail, which ends that coroutine and frees its share of the
  // connection.
  conn->stream().abort();
}

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<State> st,
                                        std::shared_ptr<ConnectionTicket> ticket) {
  ticket->strand_check.check();
  // Declared before the stream and so destroyed after it: every way out of this function gives the
  // place back, once the stream object is gone.
  ConnectionSlot slot{st, ticket};
  net::WsStream stream = net::make_tcp_stream(std::move(socket), net::StreamRole::page());
  // The read timeout holds for each single read, so it also ends a kept-alive connection that
  // sends no further request.
  stream.set_timeouts({.read = st->options.head_deadline, .write = st->options.write_timeout},
                      co_await asio::this_coro::executor);
  // Lives outside the loop, as it carries the bytes behind a head over to the body and to the next
  // request.
  ws::WsReadBuffer buffer;
  std::string head_text;
  const CallerIdentity caller{.window_label = kMainWindow, .webview_label = kMainWindow, .local_origin = true};
  for (;;) {
    auto parser = make_request_head_parser();
    // Starts anew for every request.
    const auto head_deadline = Clock::now() + st->options.head_deadline;
    std::optional<Response> early;
    while (!parser.done()) {
      if (buffer.empty()) {
        auto room = buffer.prepare(kReadChunk);
        auto n = co_await stream.read_some(room.first(kReadChunk));
        if (!n || *n == 0) {
          stream.abort();
          co_return;
        }
        buffer.commit(*n);
      }
      auto used = parser.feed(buffer.data());
      if (!used) {
        early = text_response(431, "request head too large", true);
        break;
      }
      buffer.consume(*used);
      // Bounds the head as a whole, which the timeout per read does not. With a limit of 10 s, one
      // byte every 4 s passes each read, but the byte at 12 s leads to 408.
      if (!parser.done() && Clock::now() > head_deadline) {
        early = text_response(408, "request head too slow", true);
        break;
      }
    }
    // The rest of a broken or slow head has not been read, so no next request could be found
    // behind it: the connection ends.
    if (early) {
      (void)co_await write_response(stream, head_text, *early);
      break;
    }
    auto head = request_head_of(parser);
    if (!head) {
      (void)co_await write_response(stream, head_text, text_response(head.error().status, head.error().text, true));
      break;
    }
    // HTTP/1.0 connections close after one answer; with HTTP/1.1 they stay open unless the client
    // asks otherwise.
    const bool close_after = head->http10 || (head->connection && ascii_iequals(*head->connection, "close"));
    auto route = route_request(*head, st->authority);
    if (!route) {
      // A miss among the assets is ordinary; every other refusal ends the connection.
      const bool keep = route.error().status == 404 && !close_after;
      (void)co_await write_response(stream, head_text, text_response(route.error().status, route.error().text, !keep));
      if (keep) continue;
      break;
    }
    Response response;
    switch (route->kind) {
      case RouteKind::asset:
        response = serve_asset(*st, *head);
        break;
      case RouteKind::new_address:
        response = st->options.new_address_command.empty()
                       ? text_response(404, "not found")
                       : text_response(200, st->options.new_address_command);
        response.head_only = head->method == "HEAD";
        break;
      case RouteKind::events: {
        // The key is present: route_request() refuses an events request without one.
        const std::string reply = ws::upgrade_101_response(*head->ws_key);
        if (!(co_await stream.write_all(net::as_bytes_span(reply))).has_value()) {
          stream.abort();
          co_return;
        }
        // The page stays connected while idle: only writes are bounded from here on.
        stream.set_timeouts({.read = 0ms, .write = st->options.write_timeout}, co_await asio::this_coro::executor);
        // The buffer goes along, since the client may have sent its first frame already.
        // run_events() closes the socket itself, so the linger at the end is not for this path.
        co_await run_events(st, std::move(stream), std::move(buffer), ticket);
        co_return;
      }
      case RouteKind::session:
      case RouteKind::invoke: {
        if (route->kind == RouteKind::invoke) {
          // Checked before the body is read, so that a caller without the token cannot make the
          // shell take in megabytes. The answer must close the connection, because the unread body
          // would be taken for the next request's head.
          if (!(head->token && st->sessions.token_matches(*head->token))) {
            response = text_response(401, "SHELL_TOKEN: this page holds no session of this run", true);
            break;
          }
          // Before the body, so that a page's long upload is not displaced by newcomers.
          mark_page_connection(*st, *ticket);
        }
        auto body = co_await read_body(stream, buffer, route->body_length, Clock::now() + st->options.body_deadline);
        if (!body) {
          // The body ended early or took too long; its remainder cannot be told from a new
          // request, so there is no answer and no reuse.
          stream.abort();
          co_return;
        }
        if (route->kind == RouteKind::session) {
          auto code = read_session_body(*body);
          if (!code) {
            // The body has been read to its end, so this refusal and the ones below can leave the
            // connection open for another request.
            response = text_response(code.error().status, code.error().text);
            break;
          }
          // Takes the code out of use even when it turns out to be expired; a second try with the
          // same code gets the matching error text.
          auto token = st->sessions.redeem(*code);
          if (!token) {
            response = text_response(403, token.error());
            break;
          }
          mark_page_connection(*st, *ticket);
          response = json_response(boost::json::object{{"token", *token}});
          break;
        }
        // The token shows which page is calling; this check asks whether that page may run the
        // command, and it covers plugin commands too.
        if (auto refusal = st->access.check(route->command, caller)) {
          response = text_response(403, std::move(*refusal));
          break;
        }
        response = co_await run_command(*st, route->command, std::move(*body), caller);
        break;
      }
    }
    // An answer may itself demand the close, as the 401 does, so neither wish overrides the other.
    response.close = response.close || close_after;
    if (!co_await write_response(stream, head_text, response) || response.close) break;
  }
  co_await linger_close(stream);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor->async_accept(use_nothrow);
    // Closing the acceptor in stop() ends the wait with operation_aborted. The flag covers a
    // connection that was accepted just before the close.
    if (ec == asio::error::operation_aborted || st->stopped.load()) co_return;
    if (ec) {
      // An error such as running out of descriptors can persist; without the pause this loop would
      // spin.
      co_await sleep_for(50ms);
      continue;
    }
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    // The lookup fails when the peer has already gone. The loopback test holds even if the
    // listener were ever bound to a wider address.
    if (ignored || !peer.address().is_loopback()) {
      socket.close(ignored);
      continue;
    }
    auto ticket = std::make_shared<ConnectionTicket>();
    // The connection's coroutines and its displacement run on this strand one at a time, so the
    // ticket's plain fields need no lock.
    ticket->strand = asio::make_strand(st->acceptor_strand);
    ticket->strand_check = StrandCheck(ticket->strand, "a web shell connection");
    // Read now, because the socket is moved into the coroutine below.
    ticket->fd = socket.native_handle();
    // The place is taken before the coroutine starts, so a refused connection costs no more than
    // its accept.
    if (!take_place(*st, ticket)) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ticket->strand, handle_connection(std::move(socket), st, ticket), asio::detached);
  }
}

}  // namespace

std::uint16_t WebShell::port() const { return st_->authority.port; }

std::string WebShell::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> WebShell::origins() const {
  // The same two names that ShellAuthority::host_ok() admits; the two must change together.
  return {origin(), "http://localhost:" + std::to_string(port())};
}

Result<std::string> WebShell::launch_url() {
  TRY(auto code, st_->sessions.issue_code());
  // The code consists of hex digits, so it needs no escaping in the fragment.
  return origin() + "/#code=" + code;
}

void WebShell::emit(std::string_view event, const boost::json::value& payload) {
  boost::json::object o;
  o["event"] = event;
  o["payload"] = payload;
  // Serialized once and shared: each page's queue holds a pointer to the same constant text.
  auto message = std::make_shared<const std::string>(boost::json::serialize(o));
  std::vector<std::shared_ptr<EventPage>> pages;
  {
    // Collects strong pointers under the lock and pushes after it, so no page can vanish midway
    // and pages_mu is not held while pages are woken.
    std::lock_guard lock(st_->pages_mu);
    for (const auto& w : st_->pages)
      if (auto p = w.lock()) pages.push_back(std::move(p));
  }
  for (const auto& p : pages) p->push(message, st_->options.events_queue_max);
}

std::size_t WebShell::open_event_pages() const {
  std::lock_guard lock(st_->pages_mu);
  std::size_t n = 0;
  for (const auto& w : st_->pages) {
    if (auto p = w.lock()) {
      std::lock_guard page_lock(p->mu);
      // A page that was cut may still be closing, but it takes no more events.
      if (!p->cut) ++n;
    }
  }
  return n;
}

void WebShell::stop() {
  // The exchange lets one caller through, so stop() may be called repeatedly and from several
  // threads. The flag must be up before the pages are walked; run_events() relies on that order.
  if (st_->stopped.exchange(true)) return;
  // The lambda holds State, so the acceptor is still there when the close runs, even if this
  // WebShell is gone by then.
  asio::post(st_->acceptor_strand, [st = st_] {
    boost::system::error_code ignored;
    st->acceptor->close(ignored);
  });
  std::vector<std::shared_ptr<EventPage>> pages;
  {
    std::lock_guard lock(st_->pages_mu);
    for (const auto& w : st_->pages)
      if (auto p = w.lock()) pages.push_back(std::move(p));
  }
  // Ends the event pages alone; a command still running keeps its hold on State and can finish its
  // answer.
  for (const auto& p : pages) p->end();
}

Result<WebShell> start_web_shell(asio::any_io_executor ex, const shell::ApplicationContext& context,
                                 WebShellOptions options) {
  // What can fail without a socket comes first, so a bad asset table or a failing random source
  // never opens the port.
  TRY(auto assets, AssetTable::decode(context.frontend));
  TRY(auto sessions, LaunchSessions::create(options.launch_code_life));
  auto st = std::make_shared<State>(std::move(assets), context.access, std::move(sessions));
  st->stored_policy = context.config.security.csp;
  st->product_name = context.config.product_name;
  st->package_version = to_string(context.package_info.version);
  st->identifier = context.config.identifier;
  // Moved after launch_code_life was read above; from here on the options are read through st.
  st->options = std::move(options);
  st->shares = ConnectionShares::create(st->options.max_connections, st->options.page_reserved_connections);
  st->acceptor_strand = asio::make_strand(ex);
  try {
    st->acceptor = std::make_unique<tcp::acceptor>(st->acceptor_strand);
    // Bound to loopback, so other machines cannot reach the port. Port 0 lets the system choose a
    // free one.
    const tcp::endpoint where(asio::ip::address_v4::loopback(), st->options.port);
    st->acceptor->open(where.protocol());
    // Lets a fixed port be bound again soon after a restart, while old connections still linger in
    // the system.
    st->acceptor->set_option(tcp::acceptor::reuse_address(true));
    st->acceptor->bind(where);
    st->acceptor->listen(asio::socket_base::max_listen_connections);
    // Asks for the port really bound, which differs from the option when that was 0. It must be
    // set before accept_loop() starts, as every Host check compares against it.
    st->authority.port = st->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return fail(std::string("SHELL_LISTEN: ") + e.what());
  }
  asio::co_spawn(st->acceptor_strand, accept_loop(st), asio::detached);
  return WebShell(std::move(st));
}

}  // namespace tavo::app::shell

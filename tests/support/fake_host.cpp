/*
 * Plays the host side of a remote session over a real loopback socket: it accepts a TCP
 * connection, upgrades it to WebSocket, answers the key exchange and then trades sealed records.
 * Receiving is layered: recv_request calls recv_json, which calls recv_record, which calls
 * recv_frame, and each loop passes over what its caller did not ask for. accept_e2ee must succeed
 * before a record is sent or read and before welcome(), since these dereference keys_. Frames
 * taken by recv_frame and wait_end are appended to received_ in arrival order.
 */
#include "support/fake_host.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include <boost/json.hpp>

#include "proto/messages/request_reader.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "remote/net/socket_stream.hpp"
#include "base/use_nothrow.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::test {

namespace pm = proto::messages;
using net::IoError;
using net::IoErrorKind;

namespace {

// The view borrows the characters, so the text must stay alive until the send that uses it has
// finished.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs one transport operation under `limit` and turns its IoError into a text error that starts
// with `what`, for example "fake host read: timed out". The error kind is lost on the way, which
// is why wait_end does not use it.
template <class T>
asio::awaitable<Result<T>> as_result(asio::awaitable<net::IoResult<T>> op, std::chrono::milliseconds limit,
                                     std::string_view what) {
  auto r = co_await with_timeout(std::move(op), limit, IoError{IoErrorKind::timed_out, "timed out"});
  if (!r) co_return fail(std::string(what) + ": " + r.error().message);
  // An IoResult<void> holds no value to move out, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace

// Throws on failure, so a test either has a usable key pair or stops here.
e2ee::HostIdentityKeypair fresh_host_identity() {
  auto id = e2ee::HostIdentityKeypair::generate_ephemeral();
  if (!id) throw std::runtime_error(id.error());
  return std::move(*id);
}

// ---- FakeHostConn ----------------------------------------------------------------------

FakeHostConn::FakeHostConn(net::WsStream stream, std::string path, std::vector<std::uint8_t> leftover)
    : conn_(std::make_unique<ws::WsConnection>(std::move(stream), false, ws::WsLimits{}, leftover)),
      path_(std::move(path)) {}
// A moved-from connection has a null conn_, so it must not be used for I/O again.
FakeHostConn::FakeHostConn(FakeHostConn&&) noexcept = default;
FakeHostConn::~FakeHostConn() = default;

asio::awaitable<Result<ws::WsFrame>> FakeHostConn::recv_frame(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so answered pings use up the same limit: with 10 s and a ping
  // after 4 s, the next read gets about 6 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return fail("fake host: no frame in time");
    TRY_CO(auto frame, co_await as_result(conn_->read_frame(), left, "fake host read"));
    // Recorded before the ping check, so pings answered here show up in received() too.
    received_.push_back(RecordedFrame{frame.kind, frame.payload});
    // With answers switched off, the ping goes to the caller like another frame, and recv_record
    // skips it.
    if (frame.kind == ws::WsFrameKind::ping && answer_pings_) {
      // The pong carries the ping's payload back, as WebSocket requires. Its write is bounded by
      // kStepLimit, not by what is left of `limit`.
      TRY_CO_VOID(co_await as_result(conn_->write_frame(ws::opcode::pong, frame.bytes()), kStepLimit,
                                     "fake host pong"));
      continue;
    }
    co_return frame;
  }
}

asio::awaitable<Result<void>> FakeHostConn::accept_e2ee() {
  TRY_CO(auto frame, co_await recv_frame());
  if (frame.kind != ws::WsFrameKind::binary) co_return fail("fake host: first frame is not binary");
  TRY_CO(auto accepted, e2ee::accept_client_e2ee_init(frame.bytes()));
  // The keys are stored before the reply goes out, so they are in place by the time the controller
  // can answer with its first record.
  keys_.emplace(std::move(accepted.keys));
  co_return co_await as_result(conn_->write_binary(accepted.reply), kStepLimit, "fake host reply");
}

asio::awaitable<Result<FakeRecord>> FakeHostConn::recv_record(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline that has passed is handed on as 1 ms, so recv_frame ends the wait with its own
    // timeout error.
    TRY_CO(auto frame, co_await recv_frame(std::max(left, std::chrono::milliseconds(1))));
    switch (frame.kind) {
      case ws::WsFrameKind::binary: {
        // Controller-to-host records use the c2h key and send_record uses h2c. A frame that does
        // not open ends the call with an error.
        TRY_CO(auto opened, keys_->c2h.open(frame.bytes()));
        co_return FakeRecord{opened.kind, std::string(opened.payload.begin(), opened.payload.end())};
      }
      case ws::WsFrameKind::text:
        co_return fail("fake host: text frame from the controller");
      case ws::WsFrameKind::close:
        co_return fail("fake host: the controller closed");
      // Pongs and unanswered pings land here, and the loop reads on.
      default:
        break;
    }
  }
}

asio::awaitable<Result<std::string>> FakeHostConn::recv_json(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    TRY_CO(auto record, co_await recv_record(std::max(left, std::chrono::milliseconds(1))));
    // Kind 1 is JSON, as in send_json. Records of another kind are dropped, but their sealed
    // frames remain in received().
    if (record.kind == 1) co_return std::move(record.plain);
  }
}

asio::awaitable<Result<std::pair<pm::TrpRpcRequest, std::optional<std::uint64_t>>>>
FakeHostConn::recv_request(std::chrono::milliseconds limit) {
  TRY_CO(auto text, co_await recv_json(limit));
  // The text is read twice: here into the typed request, and below as plain JSON just to find
  // "req_id".
  TRY_CO(auto request, pm::read_request(text));
  std::optional<std::uint64_t> id;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (!ec && v.is_object()) {
    if (const auto* r = v.as_object().if_contains("req_id")) {
      // Boost.JSON stores 7 as int64 and uses uint64 for values above the int64 range, so both are
      // checked. A missing, negative or non-integer "req_id" leaves the id empty.
      if (r->is_uint64()) id = r->as_uint64();
      if (r->is_int64() && r->as_int64() >= 0) id = static_cast<std::uint64_t>(r->as_int64());
    }
  }
  co_return std::pair{std::move(request), id};
}

asio::awaitable<Result<void>> FakeHostConn::send_record(std::uint8_t kind,
                                                        std::span<const std::uint8_t> plain) {
  TRY_CO(auto sealed, keys_->h2c.seal(kind, plain));
  co_return co_await as_result(conn_->write_binary(sealed), kStepLimit, "fake host send");
}

asio::awaitable<Result<void>> FakeHostConn::send_json(std::string_view json) {
  co_return co_await send_record(1, bytes_of(json));
}

asio::awaitable<Result<void>> FakeHostConn::send_event(const pm::TrpRpcMessage& event,
                                                       std::optional<std::uint64_t> req_id) {
  TRY_CO(auto text, pm::serialize_rpc_reply(event, req_id));
  co_return co_await send_json(text);
}

// Kind 2 marks a binary record; the packet bytes are sealed unchanged.
asio::awaitable<Result<void>> FakeHostConn::send_packet(std::span<const std::uint8_t> packet) {
  co_return co_await send_record(2, packet);
}

// Bypasses the record layer: the payload goes out unsealed under the given opcode, so a script can
// send frames that send_record would not produce.
asio::awaitable<Result<void>> FakeHostConn::send_frame(std::uint8_t opcode,
                                                       std::span<const std::uint8_t> payload) {
  co_return co_await as_result(conn_->write_frame(opcode, payload), kStepLimit, "fake host frame");
}

// Writes below the WebSocket layer with no frame header added, so a script can send partial or
// malformed frames.
asio::awaitable<Result<void>> FakeHostConn::send_raw(std::span<const std::uint8_t> bytes) {
  co_return co_await as_result(conn_->stream().write_all(bytes), kStepLimit, "fake host raw");
}

asio::awaitable<Result<void>> FakeHostConn::send_close() {
  co_return co_await as_result(conn_->close(), kStepLimit, "fake host close");
}

asio::awaitable<Result<void>> FakeHostConn::end_stream() {
  co_return co_await as_result(conn_->stream().shutdown(), kStepLimit, "fake host shutdown");
}

void FakeHostConn::drop() { conn_->stream().abort(); }

asio::awaitable<bool> FakeHostConn::wait_sent(std::chrono::milliseconds limit) {
  auto* socket = net::tcp_socket_of(conn_->stream());
  if (!socket) co_return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    // For TCP, Linux also counts bytes that were sent but not yet acknowledged. Zero therefore
    // means the peer's kernel has them, not that the controller has read them.
    if (::ioctl(socket->native_handle(), SIOCOUTQ, &queued) != 0) co_return false;
    if (queued == 0) co_return true;
    // The queue is looked at before the clock, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= until) co_return false;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<bool> FakeHostConn::wait_peer_gone(std::chrono::milliseconds limit) {
  auto* socket = net::tcp_socket_of(conn_->stream());
  if (!socket) co_return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{socket->native_handle(), POLLRDHUP, 0};
    // The zero timeout keeps poll from blocking the executor's thread; the timer below does the
    // waiting. POLLRDHUP reports the peer's shutdown even while unread data is still in the
    // buffer, so nothing has to be read.
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Best effort: errors are ignored, and Linux doubles the value and applies a minimum, so the real
// size differs from `bytes`.
void FakeHostConn::shrink_receive_buffer(int bytes) {
  if (auto* socket = net::tcp_socket_of(conn_->stream())) {
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
  }
}

asio::awaitable<Result<bool>> FakeHostConn::wait_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return fail("fake host: the connection did not end");
    const IoError did_not_end{IoErrorKind::timed_out, "fake host: the connection did not end"};
    // Reads the connection directly because the error kind is needed to tell a timeout from an
    // end. Pings met here are recorded but not answered.
    auto frame = co_await with_timeout(conn_->read_frame(), left, did_not_end);
    if (!frame) {
      // Only a timeout is a failure of the wait; other read errors count as the end of the
      // connection.
      if (frame.error().kind == IoErrorKind::timed_out) co_return fail(frame.error().message);
      co_return false;  // end of stream or reset
    }
    received_.push_back(RecordedFrame{frame->kind, frame->payload});
    if (frame->kind == ws::WsFrameKind::close) co_return true;
  }
}

pm::evt::Welcome FakeHostConn::welcome(std::string host_id,
                                       const e2ee::HostIdentityKeypair& identity) const {
  pm::evt::Welcome w;
  w.host_id = std::move(host_id);
  w.host_name = "Fake Host";
  w.host_platform = "linux";
  w.host_identity_pubkey_hex = identity.pubkey_hex();
  // The signature covers this connection's transcript id, so a welcome made for one connection
  // does not verify on another.
  auto sig = identity.sign_transcript(keys_->transcript_id);
  if (sig) w.host_transcript_sig_hex = *sig;
  return w;
}

// ---- FakeHost ----------------------------------------------------------------------------

struct FakeHost::Impl {
  // Port 0 lets the kernel choose a free port. This constructor opens, binds and listens at once,
  // so port() is valid right away and a controller may connect before accept() is called.
  explicit Impl(asio::any_io_executor ex)
      : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::ip::tcp::acceptor acceptor;
};

FakeHost::FakeHost(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
FakeHost::~FakeHost() = default;

std::uint16_t FakeHost::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeHost::address() const { return "127.0.0.1:" + std::to_string(port()); }

asio::awaitable<Result<FakeHostConn>> FakeHost::accept(std::chrono::milliseconds limit) {
  auto accept_one = [](asio::ip::tcp::acceptor& a) -> asio::awaitable<net::IoResult<net::TcpSocket>> {
    auto [ec, socket] = co_await a.async_accept(use_nothrow);
    if (ec) co_return net::io_fail(IoErrorKind::other, ec.message());
    co_return std::move(socket);
  };
  // `limit` applies to the accept and to the upgrade separately, so one call can take up to twice
  // as long.
  TRY_CO(auto socket, co_await as_result(accept_one(impl_->acceptor), limit, "fake host accept"));
  TRY_CO(auto upgraded,
         co_await as_result(ws::accept_ws_upgrade(std::move(socket), tavo::test::test_peer_role()), limit,
                            "fake host upgrade"));
  // Bytes read past the upgrade request go along as leftover; without them, a frame sent right
  // behind the request would lose its start.
  co_return FakeHostConn(std::move(upgraded.stream), upgraded.request.path, std::move(upgraded.leftover));
}

}  // namespace tavo::test

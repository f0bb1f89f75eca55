/*
 * The factories dial or adopt a WebSocket connection and return a controller by value; the
 * handshake then fills the session keys that sealing, opening and transcript bindings rely on.
 * Outgoing requests become JSON text, are sealed as one record and leave as a binary frame.
 * Incoming frames take the reverse path through a private read loop, which turns each outcome,
 * failures included, into one result struct. The waiting methods differ in what they pass over:
 * one hands back whatever comes next, one sets binary packets aside, and one discards everything
 * until the connection ends.
 */
#pragma once
// A scripted controller for host tests, on our own WebSocket client and session
// cryptography: it dials, runs the E2EE handshake, sends what the test says (sealed
// requests and packets, or deliberately wrong frames) and reads what the host answers,
// every wait bounded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "proto/messages/event_reader.hpp"
#include "proto/messages/request.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/net/net_caches.hpp"
#include "remote/ws/client_connect.hpp"
#include "remote/ws/connection.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::test {

namespace msg = proto::messages;
namespace ws = remote::ws;
namespace net = remote::net;
namespace e2ee = remote::e2ee;

/// What the host sent next.
struct HostSaid {
  enum class Kind { event, packet, closed, timeout, bad };
  // Starts as bad, so a result that nobody filled in cannot pass for an event.
  Kind kind = Kind::bad;
  std::optional<msg::TrpRpcMessage> event;
  std::optional<std::uint64_t> req_id;
  std::vector<std::uint8_t> packet;
  std::string text;  // the event's JSON, or the error

  bool closed() const { return kind == Kind::closed; }
  template <class E>
  const E* as() const {
    // Null both when there is no event and when the event is of another type, so a test can check
    // one pointer for both. The pointer refers into this object and is valid only as long as it
    // is.
    return event ? std::get_if<E>(&*event) : nullptr;
  }
};

struct HelloOptions {
  std::string client_id = "controller-test-1";
  std::string client_name = "Test Phone";
  std::string client_platform = "iOS";
  std::optional<std::string> pin;          // bound to this transcript
  std::optional<std::string> binding;      // sent as is (overrides pin)
  std::optional<std::string> ticket;       // bound to this transcript
  std::optional<std::string> presentation; // sent as is (overrides ticket)
  // Borrowed, not owned: the keypair must stay alive until hello() has returned. Null leaves out
  // both the public key and the signature.
  const e2ee::ControllerIdentityKeypair* identity = nullptr;
  // Has an effect only together with `identity`, since without one there is no signature to spoil.
  bool bad_signature = false;
  std::optional<bool> trust;
  bool interactive = true;
  std::optional<std::string> account_user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
};

/// A submit_auth request.
inline msg::TrpRpcRequest submit_auth(std::string binding, std::optional<bool> trust = std::nullopt) {
  return msg::req::SubmitAuth{std::move(binding), trust};
}
inline msg::TrpRpcRequest list_targets() { return msg::req::ListTargets{}; }

class ScriptedController {
 public:
  // Stops after the WebSocket upgrade, so keys_ is still empty and a test can send raw frames or
  // call handshake() itself. A failed dial and one that outlasts five seconds both give nullopt.
  static asio::awaitable<std::optional<ScriptedController>> open(std::string url) {
    ws::WsClientOptions options;
    options.dial.caches = std::make_shared<net::NetCaches>();
    auto dialed =
        co_await with_timeout(ws::client_ws_connect(url, "/trp", tavo::test::test_peer_role(), std::move(options)),
                              std::chrono::seconds(5),
                              net::IoError{net::IoErrorKind::timed_out, "dial timed out"});
    if (!dialed) co_return std::nullopt;
    ScriptedController c;
    c.conn_ = std::make_shared<ws::WsConnection>(std::move(dialed->stream), true, ws::WsLimits{},
                                                 dialed->leftover);
    co_return c;
  }

  /// A controller over a connection already upgraded (a bench dials its own way).
  static ScriptedController over(std::shared_ptr<ws::WsConnection> conn) {
    ScriptedController c;
    c.conn_ = std::move(conn);
    return c;
  }

  /// Opens and completes the E2EE handshake.
  static asio::awaitable<std::optional<ScriptedController>> open_e2ee(std::string url) {
    auto c = co_await open(std::move(url));
    if (!c || !co_await c->handshake()) co_return std::nullopt;
    co_return c;
  }

  asio::awaitable<bool> handshake() {
    auto hs = e2ee::E2eeClientHandshake::start();
    if (!hs) co_return false;
    if (!co_await conn_->write_binary(hs->init_frame())) co_return false;
    // The reply has to be the very next frame. This reads the connection directly and not through
    // next(), so a ping or text frame arriving first makes the handshake return false.
    auto frame = co_await with_timeout(conn_->read_frame(), std::chrono::seconds(5),
                                       net::IoError{net::IoErrorKind::timed_out, "no reply"});
    if (!frame || frame->kind != ws::WsFrameKind::binary) co_return false;
    // finish() is called on an rvalue: the handshake state is used up here, and another attempt
    // needs a new start().
    auto keys = std::move(*hs).finish(frame->bytes());
    if (!keys) co_return false;
    keys_.emplace(std::move(*keys));
    co_return true;
  }

  // Requires a completed handshake, because keys_ is dereferenced unchecked. hello() has the same
  // need when given a pin, a ticket or an identity without its overriding field.
  const e2ee::TranscriptId& transcript() const { return keys_->transcript_id; }
  ws::WsConnection& conn() { return *conn_; }

  msg::req::Hello hello(const HelloOptions& o) const {
    msg::req::Hello h;
    h.client_id = o.client_id;
    h.client_name = o.client_name;
    h.client_platform = o.client_platform;
    if (o.binding) h.pin_channel_binding_hex = o.binding;
    else if (o.pin) h.pin_channel_binding_hex = e2ee::compute_pin_channel_binding(transcript(), *o.pin);
    // A ticket goes out as "<ticket>:<binding>", the binding being computed from the ticket itself
    // over this session's transcript. The same ticket therefore yields another presentation on
    // another connection; `presentation` lets a test replay an old one or send a malformed one.
    if (o.presentation) h.reconnect_ticket = o.presentation;
    else if (o.ticket)
      h.reconnect_ticket = *o.ticket + ":" + e2ee::compute_pin_channel_binding(transcript(), *o.ticket);
    if (o.identity) {
      h.controller_pubkey_hex = o.identity->pubkey_hex();
      auto sig = o.identity->sign_transcript(transcript(), o.client_id);
      if (sig) h.controller_transcript_sig_hex = *sig;
      // Changes the first hex digit and nothing else: "a3..." becomes "03..." and "03..." becomes
      // "13...". The length and alphabet stay valid, so the host has to reject the signature
      // itself and not its format.
      if (o.bad_signature && h.controller_transcript_sig_hex)
        (*h.controller_transcript_sig_hex)[0] = (*h.controller_transcript_sig_hex)[0] == '0' ? '1' : '0';
    }
    h.trust_this_device = o.trust;
    h.interactive_auth = o.interactive;
    h.account_user_id = o.account_user_id;
    h.account_lease = o.lease;
    return h;
  }

  asio::awaitable<bool> send_request(const msg::TrpRpcRequest& r, std::optional<std::uint64_t> req_id = {}) {
    // The text lives in this coroutine's frame, which keeps the view given to send_json() valid
    // until the send is done.
    const std::string text = req_id ? msg::write_numbered_request(r, *req_id) : msg::write_request_text(r);
    co_return co_await send_json(text);
  }
  asio::awaitable<bool> send_json(std::string_view text) {
    co_return co_await send_sealed(e2ee::kRecordKindJson,
                                   {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  asio::awaitable<bool> send_packet(std::span<const std::uint8_t> bytes) {
    co_return co_await send_sealed(e2ee::kRecordKindBinary, bytes);
  }
  // Needs the keys from handshake(). True means that the record was sealed and written, and says
  // nothing about whether the host accepted it.
  asio::awaitable<bool> send_sealed(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    auto sealed = keys_->c2h.seal(kind, payload);
    if (!sealed) co_return false;
    co_return (co_await conn_->write_binary(*sealed)).has_value();
  }

  /// The next event or packet; pings are answered, pongs skipped.
  asio::awaitable<HostSaid> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto r = co_await with_timeout(next_inner(), limit, net::IoError{net::IoErrorKind::timed_out, "timeout"});
    if (r) co_return std::move(*r);
    HostSaid s;
    s.kind = r.error().kind == net::IoErrorKind::timed_out ? HostSaid::Kind::timeout : HostSaid::Kind::closed;
    s.text = r.error().message;
    co_return s;
  }

  /// The next event, skipping binary packets (kept in `packets`).
  asio::awaitable<HostSaid> next_event(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each pass gets only what remains of the limit, so a steady stream of packets cannot extend
      // the wait: with 5000 ms and a packet after 1200 ms, the next read may take 3800 ms. The
      // cast truncates, so less than one millisecond left counts as a timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return HostSaid{HostSaid::Kind::timeout};
      HostSaid s = co_await next(left);
      if (s.kind != HostSaid::Kind::packet) co_return s;
      packets.push_back(std::move(s.packet));
    }
  }

  /// True when the host closes the connection within `limit` (events before it skipped).
  asio::awaitable<bool> closed_within(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return false;
      // Packets dropped here are not added to `packets`, and bad frames are passed over as well.
      HostSaid s = co_await next(left);
      if (s.kind == HostSaid::Kind::closed) co_return true;
      if (s.kind == HostSaid::Kind::timeout) co_return false;
    }
  }

  // In order of arrival, and filled only by next_event(); a packet returned by next() is not
  // recorded here.
  std::vector<std::vector<std::uint8_t>> packets;

 private:
  asio::awaitable<net::IoResult<HostSaid>> next_inner() {
    for (;;) {
      auto frame = co_await conn_->read_frame();
      // A read error becomes a closed result, not an error, so tests treat a dropped connection
      // and a close frame alike; `text` tells them apart.
      if (!frame) co_return HostSaid{HostSaid::Kind::closed, {}, {}, {}, frame.error().message};
      switch (frame->kind) {
        case ws::WsFrameKind::close:
          co_return HostSaid{HostSaid::Kind::closed, {}, {}, {}, "close frame"};
        case ws::WsFrameKind::ping:
          (void)co_await conn_->write_frame(ws::opcode::pong, frame->bytes());
          continue;
        case ws::WsFrameKind::pong:
          continue;
        case ws::WsFrameKind::text:
          co_return HostSaid{HostSaid::Kind::bad, {}, {}, {}, "plain text frame: " + frame->payload};
        case ws::WsFrameKind::binary:
          break;
      }
      // Before the handshake there is nothing to open a record with, so the raw frame bytes are
      // handed over as a packet.
      if (!keys_) co_return HostSaid{HostSaid::Kind::packet, {}, {}, {frame->bytes().begin(), frame->bytes().end()}, {}};
      auto opened = keys_->h2c.open(frame->bytes());
      if (!opened) co_return HostSaid{HostSaid::Kind::bad, {}, {}, {}, opened.error()};
      if (opened->kind == e2ee::kRecordKindBinary) {
        HostSaid s{HostSaid::Kind::packet};
        s.packet = std::move(opened->payload);
        co_return s;
      }
      HostSaid s{HostSaid::Kind::event};
      s.text.assign(opened->payload.begin(), opened->payload.end());
      auto read = msg::read_event_detailed(s.text);
      // Taken before the message is checked, so a bad result still carries the request number, if
      // one was read, along with the raw JSON in `text`.
      s.req_id = read.req_id;
      if (!read.message) {
        s.kind = HostSaid::Kind::bad;
        co_return s;
      }
      s.event = std::move(*read.message);
      co_return s;
    }
  }

  std::shared_ptr<ws::WsConnection> conn_;
  std::optional<e2ee::E2eeSessionKeys> keys_;
};

}  // namespace tavo::test

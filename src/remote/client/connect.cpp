#include "remote/client/connect.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fresh_strand.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "proto/messages/event_reader.hpp"
#include "remote/client/frame_wait.hpp"
#include "remote/client/handshake_error.hpp"
#include "remote/client/session_tasks.hpp"
#include "remote/client/strand_run.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/net/address_class.hpp"
#include "remote/net/connect_race.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;
using detail::HandshakeState;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTrpPath = "/trp";

std::span<std::uint8_t> bytes_of(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string make_attempt_id(const std::optional<std::string>& scoped) {
  if (scoped && !trim_white_space(*scoped).empty()) return *scoped;
  return "att_" + uuid_simple(random_uuid_v4()).substr(0, 16);
}

// Sends a Close frame within the close limit; failures do not matter to the outcome.
asio::awaitable<void> close_quietly(const detail::HandshakeState& hs) {
  co_await detail::close_within(*hs.conn, hs.timings.close_limit, hs.strand);
}

// The controller's `hello`: the account fields follow the lease rule (a lease valid now
// stands in for a missing or private-cloud user id, and goes out only for its own user).
struct AccountFields {
  std::optional<std::string> user_id;
  std::optional<proto::records::DeviceMeshLease> lease;
};

AccountFields account_fields(const ConnectRequest& req) {
  std::optional<proto::records::DeviceMeshLease> lease;
  if (req.lease) {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_epoch_ms(), 0));
    if (now >= req.lease->issued_at_ms && now < req.lease->expires_at_ms &&
        !req.lease->signature_hex.empty()) {
      lease = req.lease;
    }
  }
  AccountFields out;
  out.user_id = req.account_user_id;
  if (lease && (!out.user_id || out.user_id->starts_with("private:"))) out.user_id = lease->user_id;
  if (lease && out.user_id && *out.user_id == lease->user_id) out.lease = std::move(lease);
  return out;
}

// The texts a wait of the connect road ends with when no frame came.
struct WaitTexts {
  std::string_view timed_out;
  std::string_view end_of_stream;
};
constexpr WaitTexts kReplyWait{"E2EE handshake timed out (plaintext TRP fallback is strictly forbidden)",
                               "connection closed during E2EE handshake"};
constexpr WaitTexts kFirstEventWait{"TRP handshake timed out", "connection closed during handshake"};

Result<ws::WsFrame> frame_of(FrameWait w, const WaitTexts& texts) {
  switch (w.outcome) {
    case FrameWait::Outcome::frame:
      return std::move(w.frame);
    case FrameWait::Outcome::end_of_stream:
      return fail(std::string(texts.end_of_stream));
    case FrameWait::Outcome::failed:
      return fail(std::move(w.error));
    case FrameWait::Outcome::timed_out:
    case FrameWait::Outcome::woken:
      break;
  }
  return fail(std::string(texts.timed_out));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> await_e2ee_reply(ws::WsConnection& conn,
                                                                    Clock::time_point deadline) {
  for (;;) {
    TRY_CO(auto frame, frame_of(co_await next_frame(conn, deadline), kReplyWait));
    switch (frame.kind) {
      case ws::WsFrameKind::binary:
        co_return std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end());
      case ws::WsFrameKind::ping:
        (void)co_await conn.write_frame(ws::opcode::pong, frame.bytes());
        break;
      case ws::WsFrameKind::close:
        co_return fail("peer closed before E2EE handshake completed");
      case ws::WsFrameKind::text:
      case ws::WsFrameKind::pong:
        break;
    }
  }
}

asio::awaitable<Result<pm::TrpRpcMessage>> await_first_event(ws::WsConnection& conn,
                                                             e2ee::TrpE2eeHalfCipher& open,
                                                             Clock::time_point deadline) {
  for (;;) {
    TRY_CO(auto frame, frame_of(co_await next_frame(conn, deadline), kFirstEventWait));
    switch (frame.kind) {
      case ws::WsFrameKind::binary: {
        TRY_CO(auto opened, open.open_in_place(bytes_of(frame.payload)));
        if (opened.kind != e2ee::kRecordKindJson) break;
        const std::string_view text(reinterpret_cast<const char*>(opened.payload.data()),
                                    opened.payload.size());
        if (!is_valid_utf8(text)) co_return fail("invalid utf-8 in sealed JSON record");
        co_return pm::read_event(text);
      }
      case ws::WsFrameKind::text:
        co_return fail("rejected unencrypted text frame on E2EE relay session");
      case ws::WsFrameKind::ping:
        (void)co_await conn.write_frame(ws::opcode::pong, frame.bytes());
        break;
      case ws::WsFrameKind::pong:
        break;
      case ws::WsFrameKind::close:
        co_return fail("connection closed by host during handshake");
    }
  }
}

asio::awaitable<Result<TrpProbeStage>> probe_on_strand(ConnectRequest req, bool via_relay,
                                                       std::uint8_t relay_kind) {
  SecretText secret = req.secret ? std::move(*req.secret) : SecretText{};
  if (!req.controller) co_return fail(std::string(kNoControllerContext));
  auto hs = std::make_unique<HandshakeState>();
  hs->controller = std::move(req.controller);
  hs->strand = co_await asio::this_coro::executor;
  hs->attempt_id = make_attempt_id(req.attempt_id);
  hs->address = req.address;
  hs->expected_host_id = non_blank(req.expected_host_id);
  hs->via_relay = via_relay;
  hs->relay_kind = relay_kind;
  hs->ws = req.ws;
  hs->ws.dial.caches = hs->controller->net;
  hs->ws.punched = hs->controller->punched_sockets;
  hs->timings = req.timings;

  auto dialled =
      co_await ws::client_ws_connect_with_caps(req.address, std::string(kTrpPath), net::StreamRole::control(), hs->ws);
  if (!dialled) {
    co_return fail(fmt::format("failed to connect to {}: {}", req.address, dialled.error().message));
  }
  hs->relay_caps = dialled->relay_caps;
  if (req.on_reached) req.on_reached();
  // Every write of the connection, from the handshake to the session's last, is bounded
  // here; reads are bounded by the waits that make them.
  dialled->stream.set_timeouts({.write = req.timings.write_limit}, hs->strand);
  hs->conn = std::make_shared<ws::WsConnection>(std::move(dialled->stream), true, ws::WsLimits{},
                                                dialled->leftover);
  ws::WsConnection& conn = *hs->conn;
  const auto dialled_at = Clock::now();
  const auto reply_bound = e2ee_reply_bound(req.address, via_relay, req.timings);

  TRY_CO(auto handshake, e2ee::E2eeClientHandshake::start());
  if (auto sent = co_await conn.write_binary(handshake.init_frame()); !sent) {
    co_return fail("E2EE handshake init send error: " + sent.error().message);
  }
  TRY_CO(auto reply, co_await await_e2ee_reply(conn, dialled_at + reply_bound));
  TRY_CO(hs->keys, std::move(handshake).finish(reply));
  const e2ee::TranscriptId& transcript = hs->keys->transcript_id;

  pm::req::Hello hello;
  hello.client_id = uuid_hyphenated(random_uuid_v4());
  hello.client_name = req.client_name;
  hello.client_platform = req.client_platform;
  if (const std::string_view typed = trim_white_space(secret.view()); !typed.empty()) {
    hello.pin_channel_binding_hex = e2ee::compute_pin_channel_binding(transcript, typed);
  }
  secret.wipe();

  ReconnectTicketCache& tickets = hs->controller->tickets;
  std::optional<std::string> ticket;
  if (hs->expected_host_id) {
    if (auto key = host_ticket_key(*hs->expected_host_id)) ticket = tickets.lookup(*key);
  }
  if (!ticket && !via_relay) {
    if (auto key = endpoint_ticket_key(req.address)) ticket = tickets.lookup(*key);
  }
  if (ticket) {
    hello.reconnect_ticket = *ticket + ":" + e2ee::compute_pin_channel_binding(transcript, *ticket);
    e2ee::zeroize_string(*ticket);
  }

  AccountFields account = account_fields(req);
  TRY_CO(auto identity, hs->controller->identities.active());
  // A lease is shown with the key it names (this device's host key), never alone.
  if (account.lease) {
    if (auto by_lease = hs->controller->identities.lease_identity(account.lease->public_key_hex)) identity = std::move(*by_lease);
  }
  hello.controller_pubkey_hex = identity.pubkey_hex();
  TRY_CO(hello.controller_transcript_sig_hex, identity.sign_transcript(transcript, hello.client_id));
  hello.trust_this_device = req.trust_this_device;
  hello.account_user_id = std::move(account.user_id);
  hello.account_lease = std::move(account.lease);
  hello.interactive_auth = true;

  std::string hello_text = pm::write_request_text(pm::TrpRpcRequest{std::move(hello)});
  auto sealed = hs->keys->c2h.seal(e2ee::kRecordKindJson, bytes_of(std::string_view(hello_text)));
  e2ee::zeroize_string(hello_text);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  if (auto sent = co_await conn.write_binary(*sealed); !sent) {
    co_return fail("encrypted handshake send error: " + sent.error().message);
  }

  TRY_CO(auto event,
         co_await await_first_event(conn, hs->keys->h2c, Clock::now() + req.timings.first_event));
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dialled_at);
  hs->latency_ms = static_cast<std::uint32_t>(
      std::min<std::int64_t>(latency.count(), std::numeric_limits<std::uint32_t>::max()));

  if (auto* pending = std::get_if<pm::evt::AuthPending>(&event)) {
    // A ticket sent with this hello did not admit us: it is no use any more.
    tickets.clear(req.address, pending->host_id);
    if (hs->expected_host_id) {
      tickets.clear(req.address, *hs->expected_host_id);
      if (*hs->expected_host_id != pending->host_id) {
        co_await close_quietly(*hs);
        co_return fail(host_id_mismatch_error(*hs->expected_host_id, pending->host_id));
      }
    }
    co_return TrpProbeStage(
        std::make_unique<PendingTrpHandshake>(std::move(hs), std::move(*pending)));
  }
  if (auto* error = std::get_if<pm::evt::Error>(&event)) {
    if (is_credential_refusal(error->code, error->message)) {
      tickets.clear(req.address, hs->expected_host_id.value_or(std::string()));
    }
    co_await close_quietly(*hs);
    co_return fail(format_handshake_rpc_error(error->code, error->message));
  }
  TRY_CO(auto client, detail::finalize_connected_session(std::move(hs), std::move(event)));
  co_return TrpProbeStage(std::move(client));
}

template <class T>
asio::awaitable<Result<T>> on_new_strand(asio::awaitable<Result<T>> body) {
  // The strand made here becomes the session's.
  auto strand = fresh_strand(co_await asio::this_coro::executor);
  co_return co_await detail::run_on_strand<T>(strand, std::move(body));
}

asio::awaitable<Result<TrpRemoteClient::Ptr>> connect_internal(ConnectRequest req, bool via_relay,
                                                               std::uint8_t relay_kind) {
  TRY_CO(auto stage, co_await on_new_strand(probe_on_strand(std::move(req), via_relay, relay_kind)));
  co_return co_await TrpProbeStage::finish(std::move(stage));
}

}  // namespace

std::chrono::milliseconds e2ee_reply_bound(std::string_view address, bool via_relay,
                                           const ClientTimings& timings) {
  if (via_relay) return timings.e2ee_reply_relay;
  std::string_view a = trim_white_space(address);
  for (std::string_view prefix : {"ws://", "wss://", "udp://"}) {
    while (a.starts_with(prefix)) a.remove_prefix(prefix.size());
  }
  a = a.substr(0, a.find('/'));
  const auto ep = net::parse_socket_addr(a);
  if (!ep) return timings.e2ee_reply_other;
  const auto ip = ep->address();
  if (ip.is_v4()) {
    if (ip.to_v4().to_bytes()[0] == 127 || net::is_private_lan_ipv4(ip.to_v4())) return timings.e2ee_reply_lan;
  } else if (ip.to_v6().is_loopback()) {
    return timings.e2ee_reply_lan;
  }
  return timings.e2ee_reply_other;
}

// ---- Entry points ----------------------------------------------------------------------

asio::awaitable<Result<TrpRemoteClient::Ptr>> TrpRemoteClient::connect_with_account(
    ConnectRequest request) {
  return connect_internal(std::move(request), false, 0);
}

asio::awaitable<Result<TrpRemoteClient::Ptr>> TrpRemoteClient::connect_via_relay_with_account(
    ConnectRequest request, std::uint8_t relay_kind) {
  return connect_internal(std::move(request), true, relay_kind);
}

asio::awaitable<Result<TrpProbeStage>> TrpRemoteClient::connect_probe_with_account(
    ConnectRequest request) {
  return on_new_strand(probe_on_strand(std::move(request), false, 0));
}

asio::awaitable<Result<TrpProbeStage>> TrpRemoteClient::connect_probe_via_relay_with_account(
    ConnectRequest request, std::uint8_t relay_kind) {
  return on_new_strand(probe_on_strand(std::move(request), true, relay_kind));
}

// ---- Stages ----------------------------------------------------------------------------

PendingTrpHandshake::PendingTrpHandshake(std::unique_ptr<HandshakeState> state,
                                         pm::evt::AuthPending event)
    : state_(std::move(state)), event_(std::move(event)) {}
PendingTrpHandshake::~PendingTrpHandshake() = default;
PendingTrpHandshake::PendingTrpHandshake(PendingTrpHandshake&&) noexcept = default;
PendingTrpHandshake& PendingTrpHandshake::operator=(PendingTrpHandshake&&) noexcept = default;

const std::string& PendingTrpHandshake::attempt_id() const { return state_->attempt_id; }
std::uint32_t PendingTrpHandshake::handshake_rtt_ms() const { return state_->latency_ms; }

const std::string& TrpProbeStage::host_id() const {
  if (const auto* c = std::get_if<TrpRemoteClient::Ptr>(&stage_)) return (*c)->host_id();
  return std::get<1>(stage_)->host_id();
}

std::uint32_t TrpProbeStage::handshake_rtt_ms() const {
  if (const auto* c = std::get_if<TrpRemoteClient::Ptr>(&stage_)) return (*c)->handshake_rtt_ms();
  return std::get<1>(stage_)->handshake_rtt_ms();
}

asio::awaitable<Result<TrpRemoteClient::Ptr>> TrpProbeStage::finish(TrpProbeStage stage) {
  if (auto* c = std::get_if<TrpRemoteClient::Ptr>(&stage.stage_)) co_return std::move(*c);
  co_return co_await PendingTrpHandshake::await_welcome(std::move(std::get<1>(stage.stage_)));
}

void TrpProbeStage::abort(TrpProbeStage stage) {
  if (auto* c = std::get_if<TrpRemoteClient::Ptr>(&stage.stage_)) (*c)->disconnect();
}

}  // namespace tavo::remote::client

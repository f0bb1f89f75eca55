#pragma once
// One live controller session with one host, always held through a shared handle: the
// record every user of a connected host holds (front-end commands, the frame server, the
// MCP engine). Built by a connect (connect.hpp) once the host's welcome has been verified;
// runs a writer and a reader task (and, on relayed sessions, media lanes) on the
// session's own strand until one of its endings: a local `disconnect`, the host's
// `session_kicked`, or the loss of the transport. An ended session stays ended; a
// reconnect builds a new one.
//
// Thread-safety: every public function may be called from any thread.
//
// Lifetime: a holder may let go of the session before or after the runtime it runs on
// ends (connected or not: its tasks end on their own or with the runtime). The session
// keeps a share of that runtime's context, which its strand and its writer's wake-up
// return to as they go (base/runtime.hpp: context_share); nothing runs there once the
// runtime has ended.
//
// Ownership. The connection itself (socket, ciphers, the keep-alive clock, the read
// deadline) belongs to the session's tasks and lives on the session's strand; nothing here
// reaches it (session_tasks.hpp: ConnectionState, checked in debug and sanitizer builds).
// The facts of the session are fixed at finalisation and read without a lock; counters,
// the ending's flags and the fast path's status are atomics. Everything else that other
// threads need is one of the parts below. Each lock is held for a copy, a move or a
// pointer swap only, never across a wait or a call out; none can be the strand's, because
// the users of these parts (commands, the frame server, the media side, tests) answer
// synchronously on their own threads, and neither they nor the session's tasks may wait
// for the other:
// - the outgoing queues (closable_queue.hpp): one lock each, the items waiting for the
//   writer;
// - the reply waiters (rpc_waiters.hpp): one lock, the waiting calls by request id; a
//   call registers on its own thread before its request goes out;
// - the inbox (session_inbox.hpp): one lock, what the reader keeps for users (targets,
//   clipboard, terminal list, output and exits, loopback data, input acknowledgements);
// - the attached handles (session_core.hpp): one lock, the fast path and the tunnel
//   sink, attached while the session runs and looked up for every input datagram and
//   tunnel packet;
// - the stream request records (stream_requests.hpp): one lock, what was last asked of
//   the host's stream and the target the keyframe watchdog watches;
// - the media side and the held inputs (frame_ws/client_media.hpp,
//   frame_ws/input_send.hpp): locks of their own, documented there.
// The parts shared with the session's tasks live in detail::SessionCore; the tasks reach
// the rest through the public functions below, like everyone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/messages/event.hpp"
#include "proto/messages/request.hpp"
#include "proto/records/network_profile.hpp"
#include "proto/records/targets.hpp"
#include "proto/wire/cursor.hpp"
#include "proto/wire/input.hpp"
#include "proto/wire/qos.hpp"
#include "base/waker.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/outbound.hpp"
#include "remote/client/session_inbox.hpp"
#include "remote/client/shutdown_signal.hpp"
#include "remote/client/tunnel_sink.hpp"
#include "remote/frame_ws/client_media.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/frame_ws/frame_server.hpp"
#include "remote/frame_ws/input_send.hpp"

namespace tavo::remote::client {
class ClientFastPath;
}

namespace tavo::remote::client {

namespace asio = boost::asio;
class TrpProbeStage;
namespace detail {
struct SessionInit;
class SessionCore;
}  // namespace detail

/// Stream-side values the live-video functions keep in the session; created empty here.
struct SessionStreamState {
  std::atomic<bool> video{false};
  std::atomic<std::uint8_t> stream_marker{0};
  std::atomic<std::uint16_t> pipeline_value{0};
  std::atomic<std::uint64_t> udp_video_loss{0};
};

/// The session is also the media side's way to the host (frame_ws::MediaLink): media
/// acknowledgements, keyframe requests and input go out on its input queue; and what the
/// loopback frame socket streams from (frame_ws::FrameWsClient).
class TrpRemoteClient : public std::enable_shared_from_this<TrpRemoteClient>,
                        public frame_ws::MediaLink,
                        public frame_ws::FrameWsClient {
 public:
  using Ptr = std::shared_ptr<TrpRemoteClient>;

  // ---- Connecting ------------------------------------------------------------------
  /// A direct connect (LAN, WAN, a host given by address): waits through the host's
  /// decision and returns the session, or the error text of the step that failed.
  static asio::awaitable<Result<Ptr>> connect_with_account(ConnectRequest request);
  /// Through a relay; `relay_kind` 1 for a cloud relay session, 2 for a self-hosted room.
  static asio::awaitable<Result<Ptr>> connect_via_relay_with_account(ConnectRequest request,
                                                                     std::uint8_t relay_kind);
  /// Stops after the host's first answer (the path selection races several and keeps one).
  static asio::awaitable<Result<TrpProbeStage>> connect_probe_with_account(ConnectRequest request);
  static asio::awaitable<Result<TrpProbeStage>> connect_probe_via_relay_with_account(
      ConnectRequest request, std::uint8_t relay_kind);

  /// Built by finalisation only (session_tasks.hpp: build_session): `init` is the
  /// connect's own record, `core` what the session's tasks will share with it.
  TrpRemoteClient(detail::SessionInit& init, std::shared_ptr<detail::SessionCore> core);
  ~TrpRemoteClient();
  TrpRemoteClient(const TrpRemoteClient&) = delete;
  TrpRemoteClient& operator=(const TrpRemoteClient&) = delete;

  // ---- Who and how (fixed for the session's life) ----------------------------------
  const std::string& address() const { return address_; }
  const std::string& host_id() const { return host_id_; }
  const std::string& host_name() const { return host_name_; }
  const std::string& host_platform() const { return host_platform_; }
  /// The host identity key (64 hex digits) that verified and matched the pin.
  const std::string& host_identity_key() const { return host_identity_key_; }
  bool via_relay() const { return via_relay_; }
  std::uint8_t relay_kind() const { return relay_kind_; }
  /// The session runs end-to-end encrypted (always, for sessions this module builds).
  bool is_e2ee() const { return e2ee_; }
  bool trusted_device_enrolled() const { return trusted_device_enrolled_; }
  std::uint32_t handshake_rtt_ms() const { return handshake_rtt_ms_; }
  /// The network profile this session runs with: the one in force, tuned by the host's.
  const proto::records::DynamicNetworkProfile& network_profile() const { return network_profile_; }
  /// The limits the session was connected with.
  const ClientTimings& timings() const { return timings_; }

  /// Compares a key pinned elsewhere (trimmed, ASCII case ignored; blank passes) with the
  /// session's host key. Errors: "HOST_IDENTITY_MISMATCH: host did not present an Ed25519
  /// identity signature", "HOST_IDENTITY_MISMATCH: expected pinned host key {}, got {}".
  Result<void> verify_pinned_host_identity(std::string_view pinned_key_hex) const;

  // ---- State -----------------------------------------------------------------------
  bool is_connected() const override;
  bool is_udp_active() const;
  /// The live round-trip time when known, else the handshake's.
  std::uint32_t live_rtt_ms() const;
  bool was_kicked_by_host() const;
  std::optional<std::string> kicked_by_host_reason() const;
  /// True once the session has ended, from any of its endings.
  DisconnectReceiver subscribe_disconnect() const;

  /// Ends the session from this side: the host receives a Close frame, waiting calls fail
  /// with "remote connection closed while awaiting RPC", later ones with "remote peer
  /// disconnected". Any number of times, from any thread.
  void disconnect();

  // ---- Requests and packets --------------------------------------------------------
  /// Sends `request` with the next request id and waits up to max(timeout_secs, 1) s for
  /// the host's answer. Errors: "remote peer disconnected", "remote connection closed",
  /// "remote connection closed while awaiting RPC", "remote RPC timed out", a host `error`
  /// as "code: message" (the message alone when the code is empty or begins it), and
  /// "unreadable reply from host: {}" when the answer cannot be read.
  asio::awaitable<Result<proto::messages::TrpRpcMessage>> call_rpc(
      proto::messages::TrpRpcRequest request, std::uint64_t timeout_secs);
  /// The same with the wait given exactly; none waits without a deadline.
  asio::awaitable<Result<proto::messages::TrpRpcMessage>> call_rpc_within(
      proto::messages::TrpRpcRequest request, std::optional<std::chrono::milliseconds> limit);

  /// Queues a binary packet ahead of requests (input, acknowledgements, terminal and
  /// tunnel acknowledgements). Errors: "remote peer disconnected", "remote send channel
  /// closed".
  Result<void> send_input_packet(std::vector<std::uint8_t> packet);
  /// Queues a binary packet behind requests (tunnel data and close packets).
  Result<void> send_request_packet(std::vector<std::uint8_t> packet);
  /// Asks the host for a keyframe (the media side's request, flags | 1). Errors as
  /// send_input_packet.
  Result<void> request_keyframe_with_flags(std::uint8_t flags);

  // frame_ws::MediaLink: the UDP fast path when it is active; binaries join the input queue.
  bool try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes) override;

  // ---- UDP fast path -----------------------------------------------------------------
  /// The fast path, once set up from the welcome; null while there is none.
  std::shared_ptr<client::ClientFastPath> fast_path() const;
  /// Whether the welcome offered a fast path; without an offer none is ever set up.
  bool fast_path_offered() const;
  /// A new fast-path socket (after a fresh preflight); false when refused or impossible.
  asio::awaitable<bool> rebind_udp_fast_path_with_mode(bool prefer_physical);
  /// The same with the physical interface preferred on direct sessions.
  asio::awaitable<bool> rebind_udp_fast_path();
  bool queue_binary(std::vector<std::uint8_t> bytes) override;
  /// The next tunnel stream id (1, 2, ...; after 2^32 - 1 comes 1 again, never 0).
  std::uint32_t next_stream_id() {
    for (;;) {
      const std::uint32_t id = stream_ids_.fetch_add(1, std::memory_order_relaxed);
      if (id != 0) return id;
    }
  }

  // ---- What the reader keeps current -------------------------------------------------
  std::vector<proto::records::RemoteTargetSummary> cached_targets() const;
  /// The clipboard text the host pushed on its own, and a stamp raised on every change.
  std::pair<std::uint64_t, std::string> pushed_clipboard() const;
  std::vector<proto::records::RemoteTerminalSummary> cached_terminals() const;
  void set_cached_terminals(std::vector<proto::records::RemoteTerminalSummary> terminals);
  /// Replaces the cached terminal with the same term_id in place, or appends it.
  void upsert_cached_terminal(const proto::records::RemoteTerminalSummary& summary);
  /// Takes the queued output of a terminal (at most 1,024 chunks are kept, the newest).
  std::deque<TerminalChunk> take_terminal_output(std::uint16_t term_num);
  std::optional<TerminalExit> take_terminal_exit(std::uint16_t term_num);
  /// Raised on terminal output, snapshots and exits: the count, and wake-ups for a waker.
  std::uint32_t terminal_events_seen() const;
  [[nodiscard]] Notifier::Subscription subscribe_terminal_events(const std::shared_ptr<Waker>& waker);
  /// Takes the bytes a loopback tunnel received. Error: "LOOPBACK_TUNNEL_OVERFLOW: ..."
  /// once more than 1 MiB was waiting (the tunnel was closed then).
  Result<std::vector<std::uint8_t>> take_loopback_tunnel_data(std::string_view tunnel_id);
  /// Drops what is kept for a loopback tunnel once it is closed.
  void forget_loopback_tunnel_data(std::string_view tunnel_id);
  /// How many input acknowledgements arrived, and the newest.
  std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>> latest_input_ack() const;
  /// `waker` is poked on every input acknowledgement until the subscription is dropped.
  [[nodiscard]] Notifier::Subscription subscribe_input_acks(const std::shared_ptr<Waker>& waker);

  // ---- Shared with the live-video and forwarding sides -------------------------------
  /// Received video, audio, cursor and pipeline reports, and the frame store.
  frame_ws::ClientMedia& media() override { return media_; }
  const frame_ws::ClientMedia& media() const { return media_; }
  frame_ws::HeldInputs& held_inputs() { return held_inputs_; }
  /// What the stream requests asked last (stream_requests.hpp).
  StreamRequestRecords& stream_requests() { return stream_requests_; }
  const StreamRequestRecords& stream_requests() const { return stream_requests_; }
  // frame_ws::FrameWsClient.
  frame_ws::MediaLink& link() override { return *this; }
  bool is_stream_subscribed() const override { return client::is_stream_subscribed(*this); }
  [[nodiscard]] Notifier::Subscription subscribe_disconnect(const std::shared_ptr<Waker>& waker) override {
    return subscribe_disconnect().subscribe(waker);
  }
  SessionStreamState& stream_state() { return stream_state_; }
  /// The subscribed stream's target id (the keyframe watchdog reads it).
  void set_stream_subscription(std::optional<std::string> target_id);
  std::optional<std::string> stream_subscription_target() const;
  void set_tunnel_sink(std::shared_ptr<TunnelPacketSink> sink);
  std::shared_ptr<TunnelPacketSink> tunnel_sink() const;
  /// The installed sink, or the one `make` builds, installed now when there was none.
  std::shared_ptr<TunnelPacketSink> tunnel_sink_or_install(
      const std::function<std::shared_ptr<TunnelPacketSink>()>& make);

 private:
  Result<void> push_checked(OutboundQueue& queue, OutboundItem item);

  // Fixed at finalisation.
  std::string address_;
  std::string host_id_;
  std::string host_name_;
  std::string host_platform_;
  std::string host_identity_key_;
  bool via_relay_ = false;
  std::uint8_t relay_kind_ = 0;
  bool e2ee_ = false;
  bool trusted_device_enrolled_ = false;
  std::uint32_t handshake_rtt_ms_ = 0;
  proto::records::DynamicNetworkProfile network_profile_;
  ClientTimings timings_;

  std::atomic<std::uint64_t> request_ids_{1};
  std::atomic<std::uint32_t> stream_ids_{1};
  const std::shared_ptr<detail::SessionCore> core_;
  frame_ws::ClientMedia media_;
  frame_ws::HeldInputs held_inputs_;
  StreamRequestRecords stream_requests_;
  SessionStreamState stream_state_;
};

}  // namespace tavo::remote::client

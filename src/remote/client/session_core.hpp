#pragma once
// The parts a session record shares with its own tasks (session_tasks.hpp): the ending,
// the two outgoing queues, the reply waiters, the reader's inbox, and the handles other
// modules attach while the session runs. Every part is safe to use from any thread; each
// says how where it is declared. Not for other modules: they use TrpRemoteClient.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/waker.hpp"
#include "proto/records/targets.hpp"
#include "remote/client/fast_path_status.hpp"
#include "remote/client/outbound.hpp"
#include "remote/client/rpc_waiters.hpp"
#include "remote/client/session_inbox.hpp"
#include "remote/client/shutdown_signal.hpp"
#include "remote/client/tunnel_sink.hpp"

namespace tavo::remote::client {
class ClientFastPath;
}

namespace tavo::remote::client::detail {

class SessionCore {
  // First, so that it goes last: the runtime's context, which the waker and the attached
  // handles return to as they go, stays while the session does, after the runtime too.
  const std::shared_ptr<const void> context_;

 public:
  /// `strand`: the session's, where the writer waits. `handshake_rtt_ms`: the round trip
  /// known before the fast path measures one. `targets`: the welcome's.
  SessionCore(asio::any_io_executor strand, std::uint32_t handshake_rtt_ms,
              std::vector<proto::records::RemoteTargetSummary> targets);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // ---- The ending ----------------------------------------------------------------------
  // Whichever ending comes first clears the connected flag, then ends the forwards (the
  // local and the reader's endings) and fails the waiting calls, then raises the shutdown
  // signal. An ended session stays ended; a second ending changes nothing visible. A write
  // that fails only closes the queues and tells the reader, which first reads what the
  // host sent before it went (its kick, say), within a short bound, and then ends the
  // session.

  bool connected() const { return connected_.load(std::memory_order_acquire); }
  bool kicked() const { return kicked_.load(std::memory_order_acquire); }
  std::optional<std::string> kick_reason() const;
  const std::shared_ptr<WatchFlag>& shutdown() const { return shutdown_; }
  /// The host's kick, recorded by the reader before it ends the session; only the first
  /// counts, and none after a local `disconnect` (a session the user ended was not ended
  /// by its host, whatever the reader still finds). The reason is written before the
  /// kicked flag is released and never again, so it is read without a lock once the flag
  /// is seen.
  void record_kick(std::string reason);
  /// A local `disconnect`: the Close frame is queued before the signal, so the writer
  /// sends it before it stops.
  void end_from_user();
  /// The reader stops; `queue_close` when the host should still get a Close frame.
  void end_from_reader(bool queue_close);
  /// The writer stops: nothing more goes out, and both queues refuse new items.
  /// `write_failed`: a write failed; the reader then ends the session as it stops.
  void end_from_writer(bool write_failed);
  /// Raised when the writer stopped on a failed write (the reader watches it).
  const std::shared_ptr<WatchFlag>& write_failure() const { return write_failure_; }

  // ---- The way out: the writer drains both queues, the input queue first ----------------
  // Each queue has a lock of its own (closable_queue.hpp), held for one push or pop:
  // commands and the media side push from any thread, and a push never waits.

  /// The writer's wake-up on the strand; both queues poke it.
  const std::shared_ptr<Waker> writer_waker;
  /// Input, acknowledgements, Pongs and the Close frame.
  OutboundQueue input_queue;
  /// Requests, tunnel data and tunnel close packets.
  OutboundQueue request_queue;

  // ---- The way back --------------------------------------------------------------------

  /// Calls waiting for their replies (rpc_waiters.hpp: one lock). A call registers on its
  /// caller's thread before its request is queued, and the reader delivers on the strand.
  RpcWaiters waiters;
  /// What the reader keeps for the users (session_inbox.hpp: one lock).
  SessionInbox inbox;

  // ---- Handles attached while the session runs -----------------------------------------

  std::shared_ptr<TunnelPacketSink> tunnel_sink() const;
  void set_tunnel_sink(std::shared_ptr<TunnelPacketSink> sink);
  /// The installed sink, or the one `make` builds (under the lock), installed now.
  std::shared_ptr<TunnelPacketSink> tunnel_sink_or_install(
      const std::function<std::shared_ptr<TunnelPacketSink>()>& make);
  std::shared_ptr<ClientFastPath> fast_path() const;
  void install_fast_path(std::shared_ptr<ClientFastPath> fast_path);
  /// Written by the fast path's tasks, which share it; read by anyone.
  const std::shared_ptr<FastPathStatus>& fast_path_status() const { return fast_path_status_; }

 private:
  void end_locally_visible(bool close_tunnels);

  std::atomic<bool> connected_{true};
  std::atomic<bool> kicked_{false};
  std::atomic<bool> ended_by_user_{false};
  std::optional<std::string> kick_reason_;
  const std::shared_ptr<WatchFlag> shutdown_;
  const std::shared_ptr<WatchFlag> write_failure_;
  const std::shared_ptr<FastPathStatus> fast_path_status_;
  // Guards the two handles below, for a pointer copy or swap only. Not the strand's: the
  // first port forward installs the sink from a command's thread, and the media side
  // looks up the fast path for every input datagram from its own.
  mutable std::mutex attach_lock_;
  std::shared_ptr<TunnelPacketSink> tunnel_sink_;
  std::shared_ptr<ClientFastPath> fast_path_;
};

}  // namespace tavo::remote::client::detail

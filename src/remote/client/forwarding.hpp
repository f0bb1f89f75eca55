#pragma once
// Inside the local port forwarding of one session: the forwards and their listeners, the
// tunnel streams of the connections they accept, and the handlers the session's reader
// calls for tunnel packets. One ClientForwarding per session, installed as the session's
// tunnel sink by the first forward; it holds the session weakly, so a forward never keeps
// an ended session alive. Not for other modules: port_forward.hpp is the interface.
//
// Locks: the forward table, the stream table and each forward's stream-id list have one
// each; none is held while another is taken, and none across a wait.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/waker.hpp"
#include "base/watch_flag.hpp"
#include "remote/client/closable_queue.hpp"
#include "remote/client/forward_info.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client::detail {

inline constexpr std::size_t kMaxForwardsPerSession = 16;
inline constexpr std::size_t kMaxStreamsPerSession = 64;
inline constexpr std::uint64_t kInitialSendCredit = 524'288;
inline constexpr std::uint64_t kMaxWindow = 2'097'152;
inline constexpr std::uint64_t kMinChargedChunk = 256;
inline constexpr std::size_t kTunnelReadMax = 32'768;
inline constexpr std::size_t kTunnelReadBatch = 4 * kTunnelReadMax;
inline constexpr std::size_t kTunnelWriteBatch = 131'072;

/// One open forward, shared by the forward table, its accept loop and its streams.
struct LocalForwardState {
  std::optional<std::uint64_t> expires_at_ms;
  std::string tunnel_id;
  std::string host_id;
  std::string target_id;
  std::string local_addr;
  std::string remote_host;
  std::optional<std::string> label;
  WatchFlag close_signal;  // set once, when the forward closes
  std::uint64_t created_at_ms = 0;
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> total_connections{0};
  std::atomic<std::uint64_t> bytes_tx{0};
  std::atomic<std::uint64_t> bytes_rx{0};
  std::mutex stream_ids_lock;
  std::vector<std::uint32_t> stream_ids;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool mcp_origin = false;
  std::uint64_t open_limit_secs = kTunnelOpenSecs;
  std::atomic<bool> failed{false};  // set before the close signal; the entry stays listed
  std::mutex last_error_lock;
  std::optional<std::string> last_error;

  LocalPortForwardInfo snapshot();
  /// Closed (and not failed), or expired at `now_ms`: gone from the table at the next prune.
  bool closed_or_expired(std::uint64_t now_ms) const;
};

/// The flow-control state of one stream, shared by its table entry and its task.
struct ClientTunnelCredit {
  WatchFlag closed_signal;
  std::atomic<std::uint64_t> send_credit{kInitialSendCredit};  // bytes we may still send
  std::atomic<std::uint64_t> inbound_queued{0};  // charged bytes waiting for the local side
  Notifier wakeup;                               // credit arrived, or the stream closed
  std::atomic<bool> closed{false};
  std::atomic<bool> peer_closed{false};  // ended from outside: the pumps send no close

  /// Marks the stream closed (`peer`: by the other side); true for the call that closed it.
  bool mark_closed(bool peer);
};

/// What the session's reader hands to a stream.
struct ClientTunnelInbound {
  enum class Kind : std::uint8_t { data, eof, close };
  Kind kind = Kind::data;
  std::vector<std::uint8_t> bytes;
};
using TunnelInboundQueue = ClosableQueue<ClientTunnelInbound>;

class ClientForwarding final : public TunnelPacketSink,
                               public std::enable_shared_from_this<ClientForwarding> {
 public:
  /// The session's forwarding, installed now when it has none.
  static std::shared_ptr<ClientForwarding> of(TrpRemoteClient& session);
  /// The session's forwarding when it has one.
  static std::shared_ptr<ClientForwarding> find(const TrpRemoteClient& session);

  explicit ClientForwarding(const std::shared_ptr<TrpRemoteClient>& session) : session_(session) {}

  // ---- Forwards (port_forward.cpp) ----
  /// Removes closed and expired forwards and closes their streams; the count left.
  std::size_t prune(std::uint64_t now_ms);
  /// Inserts `fwd` unless, after pruning, the table is full (false then).
  bool insert(const std::shared_ptr<LocalForwardState>& fwd, std::uint64_t now_ms);
  std::vector<std::shared_ptr<LocalForwardState>> forwards() const;
  /// Closes one forward (or all when `tunnel_id` is none); how many were closed.
  std::size_t close(const std::optional<std::string>& tunnel_id);
  /// Sets the forward's close signal, takes it out of the table (unless it failed) and ends
  /// its streams.
  void close_forward(const std::shared_ptr<LocalForwardState>& fwd);
  /// Keeps `why` as the forward's last error; a refusal the host gives every connection
  /// (its rules, not the moment) fails the forward: it stops listening and its streams end.
  void note_stream_refused(const std::shared_ptr<LocalForwardState>& fwd, std::string why);
  /// Runs on the acceptor's strand; each stream gets a new strand on `streams_on`.
  static asio::awaitable<void> accept_loop(std::shared_ptr<ClientForwarding> self,
                                           asio::any_io_executor streams_on, boost::asio::ip::tcp::acceptor acceptor,
                                           std::optional<std::chrono::steady_clock::time_point> deadline,
                                           DisconnectReceiver disconnect,
                                           std::shared_ptr<LocalForwardState> fwd);

  // ---- Streams (tunnel_streams.cpp) ----
  std::size_t stream_count() const;
  /// Ends every stream of `fwd`; tells the host when the session is connected.
  void close_forward_state_streams(LocalForwardState& fwd);
  /// Ends every stream without telling the host.
  void abort_all_tunnel_streams();
  /// The task of one accepted connection, from the open request to the end of its pumps.
  static asio::awaitable<void> bridge_client_tunnel_stream(std::shared_ptr<ClientForwarding> self,
                                                           std::shared_ptr<TrpRemoteClient> session,
                                                           std::shared_ptr<LocalForwardState> fwd,
                                                           std::uint32_t stream_id,
                                                           boost::asio::ip::tcp::socket connection);

  // TunnelPacketSink, on the reader's task; never waits.
  void on_tunnel_data(std::uint32_t stream_id, std::span<const std::uint8_t> data) override;
  void on_tunnel_ack(std::uint32_t stream_id, std::uint32_t credit) override;
  void on_tunnel_close(std::uint32_t stream_id, std::uint8_t flags) override;
  void on_session_end() override;

  std::shared_ptr<TrpRemoteClient> session() const { return session_.lock(); }

 private:
  struct StreamEntry {
    std::shared_ptr<TunnelInboundQueue> inbound;
    std::shared_ptr<ClientTunnelCredit> credit;
    std::shared_ptr<LocalForwardState> forward;
  };
  class StreamRun;
  friend class StreamRun;

  bool register_stream(std::uint32_t id, StreamEntry entry);
  void unregister_stream(std::uint32_t id, const ClientTunnelCredit* credit);
  std::optional<StreamEntry> take_stream(std::uint32_t id);
  static void mark_closed_from_outside(const StreamEntry& entry);
  void send_close(std::uint32_t id, std::uint8_t flags);

  std::weak_ptr<TrpRemoteClient> session_;
  mutable std::mutex forwards_lock_;
  std::map<std::string, std::shared_ptr<LocalForwardState>> forwards_;
  mutable std::mutex streams_lock_;
  std::map<std::uint32_t, StreamEntry> streams_;
};

}  // namespace tavo::remote::client::detail

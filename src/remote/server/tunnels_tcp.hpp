#pragma once
// TCP tunnels of one host session: for each `open_tcp_tunnel` the host dials the target
// (tunnel scope and target policy first), registers the stream and bridges it with the
// session's binary tunnel packets: target bytes go out as data packets within the
// controller's byte credit (524,288 at the start, at most 2 MiB), controller bytes go to
// the target with acknowledgements, either side can end its direction or reset. At most
// 64 streams (open or dialling) per session; the session end stops them all.
//
// Each stream's bridge runs on its own strand; the table is shared by the session loop,
// the request handling, the dial tasks and the bridges, each map behind its own lock,
// never held across a wait.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "remote/server/session_state.hpp"
#include "remote/server/tunnel_pump.hpp"

namespace tavo::remote::server {

inline constexpr std::size_t kMaxTcpTunnelStreams = 64;
inline constexpr std::uint64_t kTunnelInitialCredit = 524'288;
inline constexpr std::uint64_t kTunnelMaxCredit = 2'097'152;
inline constexpr std::uint64_t kTunnelMaxQueued = 2'097'152;
/// The most one read of a target takes (four data packets).
inline constexpr std::size_t kTunnelReadBatch = 131'072;

/// The host-to-controller side of a stream's flow control.
struct TunnelSendWindow {
  std::atomic<std::uint64_t> credit{kTunnelInitialCredit};
  std::atomic<bool> peer_closed{false};
};

struct TcpTunnelStream;

class TcpTunnelTable : public std::enable_shared_from_this<TcpTunnelTable> {
 public:
  /// A slot held from a granted dial until registration or the end of the dial.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(std::shared_ptr<TcpTunnelTable> table) : table_(std::move(table)) {}
    Reservation(Reservation&& o) noexcept : table_(std::move(o.table_)) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { release(); }
    /// Registration took the slot over (counted once).
    void consume() { release(); }

   private:
    void release();
    std::shared_ptr<TcpTunnelTable> table_;
  };

  struct Refusal {
    std::string code;
    std::string message;
  };

  /// `control`: the session's control queue; `strand`: the session's strand, where every
  /// operation of the table is called (each bridge gets a strand of its own beside it).
  TcpTunnelTable(std::shared_ptr<ControlQueue> control, boost::asio::any_io_executor strand)
      : control_(std::move(control)), strand_(std::move(strand)) {}

  std::expected<Reservation, Refusal> try_reserve_dial(std::uint32_t stream_id);

  /// Registers a connected stream and starts its bridge; answers the request (with
  /// `req_id`) with `tcp_tunnel_opened` or a SESSION_LIMIT error on the control queue.
  void register_and_bridge(Reservation reservation, std::uint32_t stream_id, std::optional<std::uint64_t> req_id,
                           boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& resolved);

  void handle_inbound_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes);
  void handle_inbound_ack(std::uint32_t stream_id, std::uint32_t credit);
  void handle_inbound_close(std::uint32_t stream_id, std::uint8_t flags);
  /// Wakes the streams handle_inbound_data queued data for since the last call.
  void wake_streams();

  /// A dial in progress; false when the session is ending (the dial must stop).
  bool track_dial(std::uint64_t dial_id, std::shared_ptr<std::atomic<bool>> cancelled);
  void untrack_dial(std::uint64_t dial_id);
  std::uint64_t next_dial_id() { return next_dial_id_.fetch_add(1); }
  bool closing() const { return closing_.load(); }

  /// Session end: pending dials are cancelled, streams stop without sending anything.
  void close_all();

  std::size_t stream_count();
  const std::shared_ptr<ControlQueue>& control() const { return control_; }

  /// Both halves of `stream`'s bridge have ended: its entry goes (if still its own).
  void stream_finished(std::uint32_t stream_id, const TcpTunnelStream* stream);

 private:
  std::shared_ptr<ControlQueue> control_;
  boost::asio::any_io_executor strand_;
  std::mutex dials_mu_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> pending_dials_;
  std::mutex streams_mu_;
  std::map<std::uint32_t, std::shared_ptr<TcpTunnelStream>> streams_;
  std::vector<std::shared_ptr<TcpTunnelStream>> to_wake_;  // on the session's strand only
  std::atomic<std::uint64_t> reserved_{0};
  std::atomic<std::uint64_t> next_dial_id_{1};
  std::atomic<bool> closing_{false};
};

/// The session's tunnel table as the session loop sees it.
class HostSessionTcpTunnels final : public SessionTcpTunnels {
 public:
  HostSessionTcpTunnels(std::shared_ptr<ControlQueue> control, boost::asio::any_io_executor strand)
      : table_(std::make_shared<TcpTunnelTable>(std::move(control), std::move(strand))) {}
  ~HostSessionTcpTunnels() override { table_->close_all(); }

  void handle_inbound_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                           const std::shared_ptr<ControlQueue>&) override {
    table_->handle_inbound_data(stream_id, bytes);
  }
  void handle_inbound_ack(std::uint32_t stream_id, std::uint32_t credit) override {
    table_->handle_inbound_ack(stream_id, credit);
  }
  void handle_inbound_close(std::uint32_t stream_id, std::uint8_t flags) override {
    table_->handle_inbound_close(stream_id, flags);
  }
  void wake_streams() override { table_->wake_streams(); }
  void close_all() override { table_->close_all(); }

  const std::shared_ptr<TcpTunnelTable>& table() const { return table_; }

 private:
  std::shared_ptr<TcpTunnelTable> table_;
};

}  // namespace tavo::remote::server

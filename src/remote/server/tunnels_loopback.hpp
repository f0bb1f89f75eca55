#pragma once
// Loopback tunnels of one host session: the controller talks to a TCP service on the
// host's own 127.0.0.1 (unprivileged ports only) through requests and events: it opens a
// tunnel by id, writes base64 chunks (a bounded queue; a full one refuses instead of
// waiting), receives the service's bytes as events (read only while the session's
// outbound budget has room), and closes it. Each tunnel lives at
// most its time to live (5 to 180 s). Every task of a tunnel runs on the session's strand,
// which is also where every operation of the table is called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/messages/event.hpp"
#include "remote/server/outbound_budget.hpp"

namespace tavo::remote::server {

inline constexpr std::size_t kMaxLoopbackTunnels = 8;
inline constexpr std::size_t kLoopbackWriteQueue = 64;
inline constexpr std::size_t kLoopbackReadChunk = 16'384;
inline constexpr std::size_t kLoopbackMaxWriteBytes = 65'536;
inline constexpr std::size_t kLoopbackMaxWriteText = 98'304;

/// Pushes an event of a tunnel (no request id) to the session; false when it is gone.
using LoopbackEventSink = std::function<bool(proto::messages::TrpRpcMessage)>;

struct LoopbackTunnelState;

class HostLoopbackTunnels : public std::enable_shared_from_this<HostLoopbackTunnels> {
 public:
  /// `budget`: the session's; readers wait for room in it (none: they never wait).
  HostLoopbackTunnels(LoopbackEventSink sink, std::chrono::milliseconds connect_limit,
                      std::shared_ptr<OutboundBudget> budget = nullptr);
  ~HostLoopbackTunnels();

  /// Opens tunnel `id` to 127.0.0.1:`port` (the permission checks come before) and answers
  /// `loopback_tunnel_opened` or an `error`. Call on the session's strand.
  boost::asio::awaitable<proto::messages::TrpRpcMessage> open(std::string id, std::uint16_t port,
                                                             std::optional<std::uint32_t> ttl_secs);
  /// Queues a write (end of data with `eof`) without waiting.
  proto::messages::TrpRpcMessage write(const std::string& id, const std::string& data_base64, bool eof);
  /// Removes the tunnel, passes the end of data and stops its tasks; always answers closed.
  proto::messages::TrpRpcMessage close(const std::string& id);
  /// Session end: every tunnel stops, no events.
  void close_all();

  std::size_t size();

  /// The time to live of a request: 5 to 180 s, 180 when absent.
  static std::chrono::seconds ttl_of(std::optional<std::uint32_t> ttl_secs);

 private:
  void prune(bool after_connect);

  LoopbackEventSink sink_;
  std::chrono::milliseconds connect_limit_;
  std::shared_ptr<OutboundBudget> budget_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LoopbackTunnelState>, std::less<>> tunnels_;
  bool closed_ = false;  // the session ended: an open still connecting keeps no tunnel
};

}  // namespace tavo::remote::server

#include "remote/client/session_core.hpp"

#include "base/runtime.hpp"
#include "remote/client/client_fast_path.hpp"

namespace tavo::remote::client::detail {

SessionCore::SessionCore(asio::any_io_executor strand, std::uint32_t handshake_rtt_ms,
                         std::vector<proto::records::RemoteTargetSummary> targets)
    : context_(context_share(strand)),
      writer_waker(Waker::create(std::move(strand))),
      input_queue(writer_waker),
      request_queue(writer_waker),
      inbox(std::move(targets)),
      shutdown_(std::make_shared<WatchFlag>()),
      write_failure_(std::make_shared<WatchFlag>()),
      fast_path_status_(std::make_shared<FastPathStatus>(handshake_rtt_ms)) {}

std::optional<std::string> SessionCore::kick_reason() const {
  if (!kicked()) return std::nullopt;
  return kick_reason_;
}

void SessionCore::record_kick(std::string reason) {
  if (kicked() || ended_by_user_.load(std::memory_order_acquire)) return;
  kick_reason_ = std::move(reason);
  kicked_.store(true, std::memory_order_release);
}

void SessionCore::end_locally_visible(bool close_tunnels) {
  connected_.store(false, std::memory_order_release);
  if (close_tunnels) {
    if (auto sink = tunnel_sink()) sink->on_session_end();
  }
  waiters.clear();
}

void SessionCore::end_from_user() {
  ended_by_user_.store(true, std::memory_order_release);
  fast_path_status_->mark_silent();
  end_locally_visible(true);
  (void)input_queue.push(OutboundItem::close());
  shutdown_->raise();
}

void SessionCore::end_from_reader(bool queue_close) {
  end_locally_visible(true);
  shutdown_->raise();
  if (queue_close) (void)input_queue.push(OutboundItem::close());
}

void SessionCore::end_from_writer(bool write_failed) {
  if (!write_failed) {
    end_locally_visible(false);
    shutdown_->raise();
  }
  input_queue.close();
  request_queue.close();
  if (write_failed) write_failure_->raise();
}

std::shared_ptr<TunnelPacketSink> SessionCore::tunnel_sink() const {
  std::lock_guard lock(attach_lock_);
  return tunnel_sink_;
}

void SessionCore::set_tunnel_sink(std::shared_ptr<TunnelPacketSink> sink) {
  std::lock_guard lock(attach_lock_);
  tunnel_sink_.swap(sink);  // the old one is released after the lock
}

std::shared_ptr<TunnelPacketSink> SessionCore::tunnel_sink_or_install(
    const std::function<std::shared_ptr<TunnelPacketSink>()>& make) {
  std::lock_guard lock(attach_lock_);
  if (!tunnel_sink_) tunnel_sink_ = make();
  return tunnel_sink_;
}

std::shared_ptr<ClientFastPath> SessionCore::fast_path() const {
  std::lock_guard lock(attach_lock_);
  return fast_path_;
}

void SessionCore::install_fast_path(std::shared_ptr<ClientFastPath> fast_path) {
  std::lock_guard lock(attach_lock_);
  fast_path_.swap(fast_path);
}

}  // namespace tavo::remote::client::detail

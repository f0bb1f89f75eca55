#include "remote/client/trp_remote_client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "remote/client/client_fast_path.hpp"
#include "remote/client/session_tasks.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;

TrpRemoteClient::TrpRemoteClient(detail::SessionInit& init)
    : address_(init.hs->address),
      host_id_(init.welcome->host_id),
      host_name_(init.welcome->host_name),
      host_platform_(init.welcome->host_platform),
      host_identity_key_(init.welcome->host_identity_pubkey_hex.value_or(std::string())),
      via_relay_(init.hs->via_relay),
      relay_kind_(init.hs->relay_kind),
      e2ee_(true),
      trusted_device_enrolled_(init.welcome->trusted_device_enrolled),
      handshake_rtt_ms_(init.hs->latency_ms),
      network_profile_(std::move(init.profile)),
      timings_(init.hs->timings),
      strand_(init.hs->strand),
      started_(std::chrono::steady_clock::now()),
      live_rtt_ms_(init.hs->latency_ms),
      shutdown_(std::make_shared<WatchFlag>()),
      writer_waker_(Waker::create(init.hs->strand)),
      input_queue_(writer_waker_),
      request_queue_(writer_waker_),
      media_(std::make_shared<frame_ws::LatestRemoteFrameStore>()),
      targets_(init.welcome->targets) {}

TrpRemoteClient::~TrpRemoteClient() = default;

Result<void> TrpRemoteClient::verify_pinned_host_identity(std::string_view pinned_key_hex) const {
  const std::string pinned = ascii_lower(trim_white_space(pinned_key_hex));
  if (pinned.empty()) return {};
  const std::string_view ours = trim_white_space(host_identity_key_);
  if (ours.empty()) {
    return fail("HOST_IDENTITY_MISMATCH: host did not present an Ed25519 identity signature");
  }
  if (ascii_lower(ours) == pinned) return {};
  return fail(fmt::format("HOST_IDENTITY_MISMATCH: expected pinned host key {}, got {}", pinned,
                          host_identity_key_));
}

std::uint32_t TrpRemoteClient::live_rtt_ms() const {
  const std::uint32_t live = live_rtt_ms_.load(std::memory_order_relaxed);
  return live != 0 ? live : handshake_rtt_ms_;
}

std::optional<std::string> TrpRemoteClient::kicked_by_host_reason() const {
  std::shared_lock lock(kick_lock_);
  return kick_reason_;
}

DisconnectReceiver TrpRemoteClient::subscribe_disconnect() const {
  return DisconnectReceiver(shutdown_);
}

std::shared_ptr<TunnelPacketSink> TrpRemoteClient::tunnel_sink() const {
  std::lock_guard lock(tunnel_sink_lock_);
  return tunnel_sink_;
}

void TrpRemoteClient::set_tunnel_sink(std::shared_ptr<TunnelPacketSink> sink) {
  std::lock_guard lock(tunnel_sink_lock_);
  tunnel_sink_ = std::move(sink);
}

std::shared_ptr<TunnelPacketSink> TrpRemoteClient::tunnel_sink_or_install(
    const std::function<std::shared_ptr<TunnelPacketSink>()>& make) {
  std::lock_guard lock(tunnel_sink_lock_);
  if (!tunnel_sink_) tunnel_sink_ = make();
  return tunnel_sink_;
}

void TrpRemoteClient::end_locally_visible(bool close_tunnels) {
  connected_.store(false, std::memory_order_release);
  if (close_tunnels) {
    if (auto sink = tunnel_sink()) sink->on_session_end();
  }
  waiters_.clear();
}

void TrpRemoteClient::disconnect() {
  udp_active_.store(false, std::memory_order_release);
  end_locally_visible(true);
  // Queued before the signal: the writer sends this Close frame before it stops.
  (void)input_queue_.push(OutboundItem::close());
  shutdown_->raise();
}

Result<void> TrpRemoteClient::push_checked(OutboundQueue& queue, OutboundItem item) {
  if (!is_connected()) return fail("remote peer disconnected");
  if (!queue.push(std::move(item))) return fail("remote send channel closed");
  return {};
}

Result<void> TrpRemoteClient::send_input_packet(std::vector<std::uint8_t> packet) {
  return push_checked(input_queue_, OutboundItem::binary(std::move(packet)));
}

Result<void> TrpRemoteClient::send_request_packet(std::vector<std::uint8_t> packet) {
  return push_checked(request_queue_, OutboundItem::binary(std::move(packet)));
}

Result<void> TrpRemoteClient::request_keyframe_with_flags(std::uint8_t flags) {
  return media_.request_keyframe_with_flags(*this, flags);
}

bool TrpRemoteClient::try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes) {
  auto fp = fast_path();
  return fp && fp->try_send_ctrl_now(bytes);
}

std::shared_ptr<client::ClientFastPath> TrpRemoteClient::fast_path() const {
  std::lock_guard g(fast_path_lock_);
  return fast_path_;
}

void TrpRemoteClient::install_fast_path(std::shared_ptr<client::ClientFastPath> fast_path) {
  std::lock_guard g(fast_path_lock_);
  fast_path_ = std::move(fast_path);
}

asio::awaitable<bool> TrpRemoteClient::rebind_udp_fast_path_with_mode(bool prefer_physical) {
  auto fp = fast_path();
  if (!fp || !is_connected()) co_return false;
  co_return co_await fp->rebind_with_mode(prefer_physical);
}

asio::awaitable<bool> TrpRemoteClient::rebind_udp_fast_path() {
  auto fp = fast_path();
  if (!fp || !is_connected()) co_return false;
  co_return co_await fp->rebind();
}

bool TrpRemoteClient::queue_binary(std::vector<std::uint8_t> bytes) {
  return input_queue_.push(OutboundItem::binary(std::move(bytes)));
}

// ---- Requests --------------------------------------------------------------------------

namespace {

// Removes the call's waiter however the call ends, also when its caller abandons it.
struct WaiterRemoval {
  RpcWaiters& waiters;
  std::uint64_t id;
  ~WaiterRemoval() { waiters.remove(id); }
};

std::string error_reply_text(const pm::evt::Error& e) {
  if (e.code.empty() || e.message.starts_with(e.code)) return e.message;
  return e.code + ": " + e.message;
}

Result<pm::TrpRpcMessage> call_outcome(RpcReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* e = std::get_if<pm::evt::Error>(&*reply)) return fail(error_reply_text(*e));
  return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<pm::TrpRpcMessage>> TrpRemoteClient::call_rpc(pm::TrpRpcRequest request,
                                                                     std::uint64_t timeout_secs) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!is_connected()) co_return fail("remote peer disconnected");
  const std::uint64_t id = request_ids_.fetch_add(1, std::memory_order_relaxed);
  const std::string text = pm::write_numbered_request(request, id);
  auto receiver = waiters_.add(id, request.index(), co_await asio::this_coro::executor);
  WaiterRemoval removal{waiters_, id};
  // An ending clears the flag before it clears the waiters: a waiter added after that
  // clearing sees the flag here, instead of waiting for a reply that cannot come.
  if (!is_connected()) co_return fail("remote connection closed while awaiting RPC");
  if (!request_queue_.push(OutboundItem::text(text))) co_return fail("remote connection closed");

  // Beyond about a century the deadline no longer fits the clock: wait without one.
  constexpr std::uint64_t kUnbounded = 3'000'000'000ULL;
  std::optional<RpcReply> reply;
  if (timeout_secs >= kUnbounded) {
    reply = co_await receiver.receive();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1)));
    auto raced = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      reply = std::move(std::get<0>(raced));
    } else {
      // A reply that came together with the deadline still counts.
      if (auto late = receiver.try_receive()) co_return call_outcome(std::move(*late));
      co_return fail("remote RPC timed out");
    }
  }
  if (!reply) co_return fail("remote connection closed while awaiting RPC");
  co_return call_outcome(std::move(*reply));
}

// ---- Caches ----------------------------------------------------------------------------

std::vector<proto::records::RemoteTargetSummary> TrpRemoteClient::cached_targets() const {
  std::shared_lock lock(targets_lock_);
  return targets_;
}

std::pair<std::uint64_t, std::string> TrpRemoteClient::pushed_clipboard() const {
  std::shared_lock lock(clipboard_lock_);
  return clipboard_;
}

std::vector<proto::records::RemoteTerminalSummary> TrpRemoteClient::cached_terminals() const {
  std::shared_lock lock(terminals_lock_);
  return terminals_;
}

void TrpRemoteClient::set_cached_terminals(
    std::vector<proto::records::RemoteTerminalSummary> terminals) {
  std::unique_lock lock(terminals_lock_);
  terminals_ = std::move(terminals);
}

void TrpRemoteClient::upsert_cached_terminal(const proto::records::RemoteTerminalSummary& summary) {
  std::unique_lock lock(terminals_lock_);
  for (auto& t : terminals_) {
    if (t.term_id == summary.term_id) {
      t = summary;
      return;
    }
  }
  terminals_.push_back(summary);
}

std::deque<TerminalChunk> TrpRemoteClient::take_terminal_output(std::uint16_t term_num) {
  std::lock_guard lock(terminal_output_lock_);
  auto it = terminal_output_.find(term_num);
  if (it == terminal_output_.end()) return {};
  std::deque<TerminalChunk> out = std::move(it->second);
  terminal_output_.erase(it);
  return out;
}

std::optional<TerminalExit> TrpRemoteClient::take_terminal_exit(std::uint16_t term_num) {
  std::lock_guard lock(terminal_exit_lock_);
  auto it = terminal_exits_.find(term_num);
  if (it == terminal_exits_.end()) return std::nullopt;
  TerminalExit out = std::move(it->second);
  terminal_exits_.erase(it);
  return out;
}

Result<std::vector<std::uint8_t>> TrpRemoteClient::take_loopback_tunnel_data(
    std::string_view tunnel_id) {
  std::lock_guard lock(loopback_lock_);
  auto it = loopback_.find(tunnel_id);
  if (it == loopback_.end()) return std::vector<std::uint8_t>{};
  if (it->second.overflowed) {
    loopback_.erase(it);
    return fail("LOOPBACK_TUNNEL_OVERFLOW: more than 1 MiB of tunnel data was waiting; the tunnel was closed");
  }
  return std::exchange(it->second.bytes, {});
}

std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>>
TrpRemoteClient::latest_input_ack() const {
  std::shared_lock lock(input_ack_lock_);
  return input_ack_;
}

void TrpRemoteClient::set_stream_subscription(std::optional<std::string> target_id) {
  std::lock_guard lock(subscription_lock_);
  subscription_ = std::move(target_id);
}

std::optional<std::string> TrpRemoteClient::stream_subscription_target() const {
  std::lock_guard lock(subscription_lock_);
  return subscription_;
}

}  // namespace tavo::remote::client

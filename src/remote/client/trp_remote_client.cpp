/*
 * Gives callers on any thread the session's public operations, most of them passed on to the core
 * that the session's tasks share. Outgoing packets and requests are pushed onto the core's queues,
 * and what has come in is read from its inbox. A request call ties the two directions together: it
 * takes an id, registers a waiter, queues the record, then waits for the reply, the deadline or
 * the session's end. Facts about the host are copied once at construction and do not change later.
 */
#include "remote/client/trp_remote_client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "remote/client/client_fast_path.hpp"
#include "remote/client/session_core.hpp"
#include "remote/client/session_tasks.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;

// Reads both the handshake record and the welcome, so both must be present in `init`. The profile
// is moved out of it and must not be read from there afterwards. A welcome without an identity key
// leaves an empty string, which the pin check treats as no identity presented.
TrpRemoteClient::TrpRemoteClient(detail::SessionInit& init, std::shared_ptr<detail::SessionCore> core)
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
      core_(std::move(core)),
      media_(std::make_shared<frame_ws::LatestRemoteFrameStore>()) {}

TrpRemoteClient::~TrpRemoteClient() = default;

Result<void> TrpRemoteClient::verify_pinned_host_identity(std::string_view pinned_key_hex) const {
  const std::string pinned = ascii_lower(trim_white_space(pinned_key_hex));
  // Tested before the host's own key, so with nothing pinned even a host that presented no
  // identity passes.
  if (pinned.empty()) return {};
  const std::string_view ours = trim_white_space(host_identity_key_);
  if (ours.empty()) {
    return fail("HOST_IDENTITY_MISMATCH: host did not present an Ed25519 identity signature");
  }
  // Both sides are trimmed and lowered, so " AB12" pinned matches "ab12" presented. The error
  // below shows the pin in its lowered form but the host's key as it was received.
  if (ascii_lower(ours) == pinned) return {};
  return fail(fmt::format("HOST_IDENTITY_MISMATCH: expected pinned host key {}, got {}", pinned,
                          host_identity_key_));
}

// ---- State -----------------------------------------------------------------------------

bool TrpRemoteClient::is_connected() const { return core_->connected(); }

bool TrpRemoteClient::is_udp_active() const { return core_->fast_path_status()->active(); }

bool TrpRemoteClient::fast_path_offered() const { return core_->fast_path_status()->offered(); }

std::uint32_t TrpRemoteClient::live_rtt_ms() const {
  // Read once into a local, so the value tested is the value returned although it may change
  // meanwhile. Zero stands for no live measurement yet.
  const std::uint32_t live = core_->fast_path_status()->live_rtt_ms();
  return live != 0 ? live : handshake_rtt_ms_;
}

bool TrpRemoteClient::was_kicked_by_host() const { return core_->kicked(); }

std::optional<std::string> TrpRemoteClient::kicked_by_host_reason() const { return core_->kick_reason(); }

DisconnectReceiver TrpRemoteClient::subscribe_disconnect() const {
  return DisconnectReceiver(core_->shutdown());
}

void TrpRemoteClient::disconnect() { core_->end_from_user(); }

std::shared_ptr<TunnelPacketSink> TrpRemoteClient::tunnel_sink() const { return core_->tunnel_sink(); }

void TrpRemoteClient::set_tunnel_sink(std::shared_ptr<TunnelPacketSink> sink) {
  core_->set_tunnel_sink(std::move(sink));
}

std::shared_ptr<TunnelPacketSink> TrpRemoteClient::tunnel_sink_or_install(
    const std::function<std::shared_ptr<TunnelPacketSink>()>& make) {
  return core_->tunnel_sink_or_install(make);
}

// ---- Packets ---------------------------------------------------------------------------

Result<void> TrpRemoteClient::push_checked(OutboundQueue& queue, OutboundItem item) {
  // The session can end between this check and the push. The push result is therefore checked as
  // well, and the two cases give different error texts.
  if (!is_connected()) return fail("remote peer disconnected");
  if (!queue.push(std::move(item))) return fail("remote send channel closed");
  return {};
}

Result<void> TrpRemoteClient::send_input_packet(std::vector<std::uint8_t> packet) {
  return push_checked(core_->input_queue, OutboundItem::binary(std::move(packet)));
}

Result<void> TrpRemoteClient::send_request_packet(std::vector<std::uint8_t> packet) {
  return push_checked(core_->request_queue, OutboundItem::binary(std::move(packet)));
}

Result<void> TrpRemoteClient::request_keyframe_with_flags(std::uint8_t flags) {
  return media_.request_keyframe_with_flags(*this, flags);
}

bool TrpRemoteClient::try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes) {
  // The local share keeps the fast path alive through the call, even if the core lets go of it
  // meanwhile.
  auto fp = fast_path();
  return fp && fp->try_send_ctrl_now(bytes);
}

// Unlike send_input_packet, this does not look at the connected flag; the queue's own answer is
// the result.
bool TrpRemoteClient::queue_binary(std::vector<std::uint8_t> bytes) {
  return core_->input_queue.push(OutboundItem::binary(std::move(bytes)));
}

// ---- UDP fast path ---------------------------------------------------------------------

std::shared_ptr<client::ClientFastPath> TrpRemoteClient::fast_path() const { return core_->fast_path(); }

asio::awaitable<bool> TrpRemoteClient::rebind_udp_fast_path_with_mode(bool prefer_physical) {
  // The share lives in the coroutine's frame, so the fast path outlasts the wait below. After that
  // wait nothing of the session is touched.
  auto fp = fast_path();
  if (!fp || !is_connected()) co_return false;
  co_return co_await fp->rebind_with_mode(prefer_physical);
}

asio::awaitable<bool> TrpRemoteClient::rebind_udp_fast_path() {
  auto fp = fast_path();
  if (!fp || !is_connected()) co_return false;
  co_return co_await fp->rebind();
}

// ---- Requests --------------------------------------------------------------------------

namespace {

// Removes the call's waiter however the call ends, also when its caller abandons it.
struct WaiterRemoval {
  RpcWaiters& waiters;
  // Ids are not reused within a session in practice, the counter being 64 bits wide, so removing
  // by id cannot hit another call's waiter.
  std::uint64_t id;
  ~WaiterRemoval() { waiters.remove(id); }
};

std::string error_reply_text(const pm::evt::Error& e) {
  // Avoids naming the code twice: code "BUSY" with message "BUSY: try later" gives the message
  // alone, while "try later" gives "BUSY: try later".
  if (e.code.empty() || e.message.starts_with(e.code)) return e.message;
  return e.code + ": " + e.message;
}

// The request's record for the writer. A file chunk's data is taken out of the request
// and sealed where it is, not copied into the record's text.
OutboundItem outbound_request(pm::TrpRpcRequest& request, std::uint64_t id) {
  // Measured on the base64 text: 65,536 characters carry about 48 KiB of data. Shorter chunks take
  // the ordinary path.
  constexpr std::size_t kBulkText = 65'536;
  if (auto* chunk = std::get_if<pm::req::UploadPackageChunk>(&request); chunk && chunk->data_base64.size() >= kBulkText) {
    // The data is moved out only once the head and tail have been written. If that fails, the
    // request is still whole for the ordinary path below.
    if (auto parts = pm::write_upload_chunk_request_parts(*chunk, id))
      return OutboundItem::text_parts(std::move(parts->head), std::move(chunk->data_base64), std::move(parts->tail));
  }
  return OutboundItem::text(pm::write_numbered_request(request, id));
}

// Folds the two kinds of failure into one: an error in place of a reply, and a reply that is
// itself the host's error event. Any other message is handed on unchecked, so the caller must test
// that it is the kind it expects.
Result<pm::TrpRpcMessage> call_outcome(RpcReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* e = std::get_if<pm::evt::Error>(&*reply)) return fail(error_reply_text(*e));
  return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<pm::TrpRpcMessage>> TrpRemoteClient::call_rpc(pm::TrpRpcRequest request,
                                                                     std::uint64_t timeout_secs) {
  // Beyond about a century the deadline no longer fits the clock: wait without one.
  constexpr std::uint64_t kUnbounded = 3'000'000'000ULL;
  std::optional<std::chrono::milliseconds> limit;
  // Raises 0 to one second: 0 becomes 1,000 ms and 30 becomes 30,000 ms. From 3,000,000,000 on,
  // the limit stays empty and the call waits without a deadline.
  if (timeout_secs < kUnbounded) limit = std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1));
  co_return co_await call_rpc_within(std::move(request), limit);
}

// The coroutine uses the session's members across its waits without taking a share of the session,
// so the caller must hold its handle until the call has finished or been dropped.
asio::awaitable<Result<pm::TrpRpcMessage>> TrpRemoteClient::call_rpc_within(
    pm::TrpRpcRequest request, std::optional<std::chrono::milliseconds> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!is_connected()) co_return fail("remote peer disconnected");
  // Relaxed order is enough, because the counter only has to hand out distinct numbers and orders
  // no other data.
  const std::uint64_t id = request_ids_.fetch_add(1, std::memory_order_relaxed);
  // May take a large chunk's data out of `request`. The request still holds the same alternative
  // afterwards, so its index below remains right.
  OutboundItem item = outbound_request(request, id);
  RpcWaiters& waiters = core_->waiters;
  // Registered before the request is queued; otherwise a quick reply could arrive while no waiter
  // has its id.
  auto receiver = waiters.add(id, request.index(), co_await asio::this_coro::executor);
  // From here on every way out, including the early errors and an abandoned wait, takes the waiter
  // off the list.
  WaiterRemoval removal{waiters, id};
  // An ending clears the flag before it clears the waiters: a waiter added after that
  // clearing sees the flag here, instead of waiting for a reply that cannot come.
  if (!is_connected()) co_return fail("remote connection closed while awaiting RPC");
  // The session may still end after the check above; a refused push then fails the call at once
  // instead of leaving it to run into its deadline.
  if (!core_->request_queue.push(std::move(item))) co_return fail("remote connection closed");

  std::optional<RpcReply> reply;
  if (!limit) {
    reply = co_await receiver.receive();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    // The first to finish cancels the other; index 0 is the receiver and index 1 the timer.
    auto raced = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      reply = std::move(std::get<0>(raced));
    } else {
      // A reply that came together with the deadline still counts.
      if (auto late = receiver.try_receive()) co_return call_outcome(std::move(*late));
      // Only the waiting stops here: the request may already have reached the host, so a timeout
      // does not prove that it was not carried out.
      co_return fail("remote RPC timed out");
    }
  }
  // An empty result means that the wait ended without any reply, as when the session's ending
  // clears the waiters. A host's error is a reply and goes through call_outcome instead.
  if (!reply) co_return fail("remote connection closed while awaiting RPC");
  co_return call_outcome(std::move(*reply));
}

// ---- What the reader keeps current -----------------------------------------------------

std::vector<proto::records::RemoteTargetSummary> TrpRemoteClient::cached_targets() const {
  return core_->inbox.targets();
}

std::pair<std::uint64_t, std::string> TrpRemoteClient::pushed_clipboard() const {
  return core_->inbox.pushed_clipboard();
}

std::vector<proto::records::RemoteTerminalSummary> TrpRemoteClient::cached_terminals() const {
  return core_->inbox.terminals();
}

// Replaces the whole list, whereas upsert_cached_terminal changes a single entry. An update that
// the reader made just before is overwritten.
void TrpRemoteClient::set_cached_terminals(std::vector<proto::records::RemoteTerminalSummary> terminals) {
  core_->inbox.set_terminals(std::move(terminals));
}

void TrpRemoteClient::upsert_cached_terminal(const proto::records::RemoteTerminalSummary& summary) {
  core_->inbox.upsert_terminal(summary);
}

std::deque<TerminalChunk> TrpRemoteClient::take_terminal_output(std::uint16_t term_num) {
  return core_->inbox.take_terminal_output(term_num);
}

std::optional<TerminalExit> TrpRemoteClient::take_terminal_exit(std::uint16_t term_num) {
  return core_->inbox.take_terminal_exit(term_num);
}

// Comparing this count with one noted earlier shows whether anything happened in between, without
// consuming the output or the exit.
std::uint32_t TrpRemoteClient::terminal_events_seen() const { return core_->inbox.terminal_events().value(); }

Notifier::Subscription TrpRemoteClient::subscribe_terminal_events(const std::shared_ptr<Waker>& waker) {
  return core_->inbox.terminal_events().subscribe(waker);
}

Result<std::vector<std::uint8_t>> TrpRemoteClient::take_loopback_tunnel_data(std::string_view tunnel_id) {
  return core_->inbox.take_loopback_data(tunnel_id);
}

void TrpRemoteClient::forget_loopback_tunnel_data(std::string_view tunnel_id) {
  core_->inbox.forget_loopback_data(tunnel_id);
}

std::pair<std::uint64_t, std::optional<proto::wire::InputAckPacket>> TrpRemoteClient::latest_input_ack() const {
  return core_->inbox.latest_input_ack();
}

Notifier::Subscription TrpRemoteClient::subscribe_input_acks(const std::shared_ptr<Waker>& waker) {
  return core_->inbox.input_acks().subscribe(waker);
}

void TrpRemoteClient::set_stream_subscription(std::optional<std::string> target_id) {
  std::lock_guard lock(stream_requests_.mu);
  // The swap leaves the old target in the parameter, which is destroyed after the guard, so its
  // string is freed outside the lock.
  stream_requests_.watched_target.swap(target_id);
}

std::optional<std::string> TrpRemoteClient::stream_subscription_target() const {
  std::lock_guard lock(stream_requests_.mu);
  // The copy is made while the lock is held, so a concurrent change cannot tear it; it may be out
  // of date once the caller reads it.
  return stream_requests_.watched_target;
}

}  // namespace tavo::remote::client

#include "remote/cloud/punch_request.hpp"

#include <array>
#include <utility>

#include "base/async.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "base/wake_queue.hpp"
#include "proto/cloud/signal_envelope.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/signal_brokers.hpp"
#include "remote/cloud/signal_frames.hpp"
#include "remote/cloud/signal_requests.hpp"
#include "remote/discovery/nic_fingerprint.hpp"
#include "remote/net/local_ifaces.hpp"
#include "remote/preflight/udp_path_caches.hpp"
#include "remote/udp/udp_io.hpp"

namespace tavo::remote::cloud {
namespace {

namespace asio = boost::asio;
namespace pc = proto::cloud;
using Clock = std::chrono::steady_clock;
using Addrs = std::vector<std::string>;
using PunchReply = OneShot<Result<Addrs>>;

constexpr std::int64_t kReuseWholeSeconds = 7;  // under 8 s
constexpr std::size_t kPruneAbove = 127;
constexpr std::int64_t kPruneAgeSeconds = 60;
constexpr std::size_t kPunchReadChunk = 4096;

// Whole seconds from `then` to `now`; a `then` after `now` counts as none.
std::int64_t whole_seconds_since(Clock::time_point then, Clock::time_point now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The agent's answer within the broker wait; none when the own connection has to ask.
asio::awaitable<std::optional<Result<Addrs>>> punch_through_broker(const SignalBrokerRegistry& brokers,
                                                                   const CloudClient& client,
                                                                   const std::string& access_token,
                                                                   SignalBrokerCmd::PunchHole punch,
                                                                   std::chrono::milliseconds wait) {
  const auto broker = brokers.active(client.base_url(), access_token);
  if (!broker) co_return std::nullopt;
  auto [sender, receiver] = PunchReply::make();
  punch.reply.emplace(std::move(sender));
  if (!broker->send(SignalBrokerCmd{std::move(punch)})) co_return std::nullopt;
  co_return co_await await_broker_reply(receiver, wait);
}

struct AnswerDeadline {};

asio::awaitable<std::expected<net::IoResult<std::size_t>, AnswerDeadline>> read_chunk(net::WsStream& stream,
                                                                                      std::span<std::uint8_t> buffer) {
  co_return std::expected<net::IoResult<std::size_t>, AnswerDeadline>(std::in_place, co_await stream.read_some(buffer));
}

// Whether `ready` answers this request: its session, addressed to this controller.
bool answers(const pc::sig::PunchHoleReady& ready, std::string_view session_id, std::string_view controller_device_id) {
  return ready.session_id == session_id &&
         trim_white_space(ready.target_device_id) == trim_white_space(controller_device_id);
}

// Reads the own connection until this request's answer, the cloud's error, the end of the
// stream or the deadline. Anything else on the connection is passed over.
asio::awaitable<Result<Addrs>> await_punch_answer(OwnSignalConnection& own, std::string_view session_id,
                                                  std::string_view controller_device_id, Clock::time_point deadline) {
  SignalFrameReader reader;
  TRY_CO_VOID(reader.feed(own.leftover));
  std::array<std::uint8_t, kPunchReadChunk> buffer{};
  for (;;) {
    for (;;) {
      TRY_CO(auto event, reader.next());
      if (!event) break;
      const auto* envelope = std::get_if<pc::SignalEnvelope>(&*event);
      if (envelope == nullptr) continue;
      if (const auto* error = std::get_if<pc::sig::Error>(&envelope->message)) co_return fail(error->message);
      if (const auto* ready = std::get_if<pc::sig::PunchHoleReady>(&envelope->message)) {
        if (answers(*ready, session_id, controller_device_id)) co_return ready->host_addrs;
      }
    }
    auto read = co_await with_deadline(read_chunk(own.stream, buffer), deadline, AnswerDeadline{});
    if (!read) co_return Addrs{};
    if (!*read) co_return fail(std::move(read->error().message));
    if (**read == 0) co_return Addrs{};
    TRY_CO_VOID(reader.feed(std::span(buffer.data(), **read)));
  }
}

asio::awaitable<Result<Addrs>> punch_on_own_connection(std::shared_ptr<net::NetCaches> net_caches,
                                                       const CloudClient& client, std::string access_token,
                                                       std::string controller_device_id,
                                                       pc::sig::PunchHoleRequest request,
                                                       std::chrono::milliseconds answer_wait) {
  const std::string session_id = request.session_id;
  auto opened = co_await with_timeout(
      [](std::shared_ptr<net::NetCaches> net_caches, const CloudClient& cloud, std::string token,
         std::string controller, pc::sig::PunchHoleRequest req) -> asio::awaitable<Result<OwnSignalConnection>> {
        TRY_CO(auto own, co_await open_own_signal_connection(std::move(net_caches), cloud, std::move(token),
                                                             std::move(controller)));
        TRY_CO_VOID(co_await write_signal_message(own.stream, pc::SignalEnvelope{pc::SignalMessage(std::move(req))}));
        co_return own;
      }(std::move(net_caches), client, std::move(access_token), controller_device_id, std::move(request)),
      kOwnSignalConnectBound, std::string("signal punch request timed out"));
  if (!opened) co_return fail(std::move(opened.error()));
  auto answer = co_await await_punch_answer(*opened, session_id, controller_device_id, Clock::now() + answer_wait);
  co_await close_own_signal_connection(opened->stream);
  co_return answer;
}

}  // namespace

std::uint64_t current_network_fingerprint(const CloudCaches& caches) {
  std::vector<std::string> addresses;
  for (const auto& ip : net::detect_local_lan_ips()) addresses.push_back(udp::socket_addr_text(udp::UdpEndpoint(ip, 0)));
  if (const auto pub = caches.udp_paths->stun.public_ipv4()) addresses.push_back(pub->to_string());
  return discovery::compute_local_nic_fingerprint(addresses);
}

std::optional<Addrs> PunchCooldowns::try_acquire(std::string_view target_device_id, std::uint64_t fingerprint,
                                                 Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto& entries = entries_ ? *entries_ : entries_.emplace();
  const std::string target(trim_white_space(target_device_id));
  if (target.empty()) return Addrs{};
  if (entries.size() > kPruneAbove) {
    std::erase_if(entries, [&](const auto& e) { return whole_seconds_since(e.second.last_request, now) >= kPruneAgeSeconds; });
  }
  if (const auto it = entries.find(target); it != entries.end() && it->second.fingerprint == fingerprint &&
                                            whole_seconds_since(it->second.last_request, now) <= kReuseWholeSeconds) {
    return it->second.host_addrs;
  }
  entries.insert_or_assign(target, Entry{now, fingerprint, {}});
  return std::nullopt;
}

void PunchCooldowns::record(std::string_view target_device_id, std::uint64_t fingerprint, Addrs host_addrs) {
  std::lock_guard lock(mu_);
  if (!entries_) return;
  const auto it = entries_->find(std::string(trim_white_space(target_device_id)));
  if (it == entries_->end() || it->second.fingerprint != fingerprint) return;
  it->second.host_addrs = std::move(host_addrs);
}

void PunchCooldowns::clear() {
  std::lock_guard lock(mu_);
  if (entries_) entries_->clear();
}

asio::awaitable<Result<Addrs>> request_punch_hole_addrs(CloudCaches& caches, const CloudClient& client,
                                                        std::string access_token,
                                                        std::string controller_device_id, std::string target_device_id,
                                                        Addrs controller_addrs, PunchRequestTimings timings) {
  const std::string target(trim_white_space(target_device_id));
  if (target.empty()) co_return Addrs{};
  const std::uint64_t fingerprint = current_network_fingerprint(caches);
  PunchCooldowns& cooldowns = caches.punch_cooldowns;
  if (auto held = cooldowns.try_acquire(target, fingerprint, Clock::now())) co_return std::move(*held);
  const std::string session_id = uuid_hyphenated(random_uuid_v4());

  if (auto answered = co_await punch_through_broker(
          caches.signal_brokers, client, access_token,
          SignalBrokerCmd::PunchHole{target, session_id, controller_addrs, std::nullopt}, timings.broker_reply)) {
    if (*answered) cooldowns.record(target, fingerprint, **answered);
    co_return std::move(*answered);
  }
  auto answer = co_await punch_on_own_connection(
      caches.net, client, std::move(access_token), std::move(controller_device_id),
      pc::sig::PunchHoleRequest{target, session_id, std::move(controller_addrs)}, timings.own_connection_answer);
  // An error is never recorded: attempts inside the window then get the empty list the
  // admission left.
  if (answer) cooldowns.record(target, fingerprint, *answer);
  co_return answer;
}

}  // namespace tavo::remote::cloud

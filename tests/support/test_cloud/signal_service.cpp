#include "support/test_cloud/signal_service.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "base/use_nothrow.hpp"
#include "proto/cloud/read_cloud.hpp"
#include "proto/cloud/relay_session.hpp"
#include "support/test_cloud/cloud_stream.hpp"
#include "support/test_relay/test_relay.hpp"

namespace tavo::test::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace pc = proto::cloud;
using namespace std::chrono_literals;

constexpr std::size_t kMaxFrame = 4 * 1024 * 1024;
constexpr std::size_t kOutFrames = 256;
constexpr std::size_t kOutBytes = 8 * 1024 * 1024;
constexpr std::size_t kRecordLimit = 4096;
constexpr std::size_t kPendingPunches = 1024;
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr auto kHandshakeLimit = 10s;
constexpr auto kIdleLimit = 90s;
constexpr auto kWriteLimit = 30s;
constexpr auto kNeverUpgradeHold = 60s;
constexpr auto kFloodLimit = 60s;
constexpr auto kSilenceHold = 100s;
constexpr int kWriterEndSeconds = 40;
constexpr std::uint64_t kCertLifeMs = 24ULL * 3600 * 1000;

std::string text_of(pc::SignalMessage message) {
  std::string out;
  pc::SignalEnvelope::write(pc::SignalEnvelope{std::move(message)}, out);
  return out;
}

std::string error_text(std::string code, std::string message) {
  return text_of(pc::sig::Error{std::move(code), std::move(message)});
}

std::string random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 32> buf{};
  if (!random_bytes(std::span(buf.data(), bytes))) throw std::runtime_error("test cloud: no random bytes");
  return hex_encode(std::span<const std::uint8_t>(buf.data(), bytes));
}

// Mute: the writer writes nothing after it (what was queued before still goes).
enum class OutKind { Text, Raw, Oversized, Flood, Close, Mute };

struct Outgoing {
  OutKind kind = OutKind::Text;
  std::string bytes;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// One signalling connection. The timers and `abort` belong to the connection's strand;
// the outbox and flags to `mu`; who the session speaks for to the service's lock.
struct Session {
  Session(asio::any_io_executor ex, std::uint64_t id)
      : strand(ex), wake(ex), guard(ex), writer_end(ex), hold(ex), id(id) {}

  asio::any_io_executor strand;
  asio::steady_timer wake;        // the writer waits here for frames
  asio::steady_timer guard;       // bounds one write
  asio::steady_timer writer_end;  // the connection waits here for its writer
  asio::steady_timer hold;        // a silent reader waits here
  const std::uint64_t id;
  bool writer_done = false;
  std::function<void()> abort;  // closes the socket while the stream lives
  std::uint64_t early_pings = 0;

  std::mutex mu;
  std::deque<Outgoing> outbox;
  std::size_t out_bytes = 0;
  bool ended = false;
  bool overflow = false;
  bool silent = false;  // reads nothing more, queues nothing more
  bool muted = false;   // the writer reached the Mute mark
  bool refused = false;
  std::uint64_t directory_version = 0;

  // Under the service's lock.
  std::optional<TokenOwner> owner;  // the account and the device it speaks for
  bool registered_device = false;   // "register_device", not a controller's session
  std::optional<SignalHostility> pending_hostility;
};

struct SignalService::Impl {
  CloudState& state;
  std::string authority_seed_hex;
  Ed25519KeyPair endpoint_root;
  std::string endpoint_root_hex;

  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  std::uint64_t next_session = 1;
  std::uint64_t next_relay_session = 1;
  // Weak: the connections own their sessions, so a session goes with the runtime's tasks.
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::map<std::string, std::weak_ptr<Session>, std::less<>> by_device;  // the latest session
  std::map<std::string, SignalRecord, std::less<>> records;
  std::deque<std::pair<std::string, std::weak_ptr<Session>>> pending_punches;
  std::deque<SignalHostility> queued_hostility;
  std::deque<std::weak_ptr<asio::steady_timer>> held_upgrades;  // NeverUpgrade's holds, oldest first
  std::vector<std::pair<TestRelay*, pc::OfficialRelayNodeCert>> relays;
  std::optional<proto::records::DynamicNetworkProfile> network_profile;

  Impl(CloudState& s, std::string seed) : state(s), authority_seed_hex(std::move(seed)) {
    auto key = ed25519_generate();
    if (!key) throw std::runtime_error("test cloud: " + key.error());
    endpoint_root = std::move(*key);
    endpoint_root_hex = hex_encode(endpoint_root.public_key);
  }

  // ---- queues --------------------------------------------------------------------

  enum class Queued { Yes, Stale, No };

  // Queues a frame; a full queue closes the session. A frame carrying the account's nodes
  // at `version` (0: none) older than nodes already queued is not queued: `Stale`.
  static Queued enqueue_nodes(const std::shared_ptr<Session>& s, Outgoing item, bool budgeted, std::uint64_t version) {
    bool abort = false;
    {
      std::lock_guard lock(s->mu);
      if (s->ended || s->silent || s->overflow) return Queued::No;
      if (version != 0) {
        if (version <= s->directory_version) return Queued::Stale;
        s->directory_version = version;
      }
      if (budgeted && (s->outbox.size() >= kOutFrames || s->out_bytes + item.bytes.size() > kOutBytes)) {
        s->overflow = true;
        abort = true;
      } else {
        s->out_bytes += item.bytes.size();
        s->outbox.push_back(std::move(item));
      }
    }
    asio::post(s->strand, [s, abort] {
      if (abort && s->abort) s->abort();
      s->wake.cancel();
    });
    return abort ? Queued::No : Queued::Yes;
  }

  static bool enqueue(const std::shared_ptr<Session>& s, Outgoing item, bool budgeted = true) {
    return enqueue_nodes(s, std::move(item), budgeted, 0) == Queued::Yes;
  }

  static bool send(const std::shared_ptr<Session>& s, std::string text) {
    return enqueue(s, Outgoing{OutKind::Text, std::move(text)});
  }

  // The latest session of `device_id` when it speaks for a device of `user_id`.
  std::shared_ptr<Session> session_of(std::string_view device_id, const std::string& user_id) const {
    std::lock_guard lock(mu);
    const auto it = by_device.find(device_id);
    auto s = it == by_device.end() ? nullptr : it->second.lock();
    if (!s || !s->owner || s->owner->user_id != user_id) return nullptr;
    return s;
  }

  std::shared_ptr<Session> latest(std::string_view device_id) const {
    std::lock_guard lock(mu);
    const auto it = by_device.find(device_id);
    return it == by_device.end() ? nullptr : it->second.lock();
  }

  // The live sessions that speak for `user_id`, but `except`.
  std::vector<std::shared_ptr<Session>> account_sessions(const std::string& user_id, const Session* except) const {
    std::vector<std::shared_ptr<Session>> targets;
    std::lock_guard lock(mu);
    for (const auto& [id, weak] : sessions) {
      auto s = weak.lock();
      if (s && s.get() != except && s->owner && s->owner->user_id == user_id) targets.push_back(std::move(s));
    }
    return targets;
  }

  void push_directory(const Directory& d, const Session* except) {
    const auto targets = account_sessions(d.user_id, except);
    if (targets.empty()) return;
    const std::string text = text_of(pc::sig::DirectorySnapshot{pc::MeshNodeList{d.nodes, {}}});
    for (const auto& s : targets) enqueue_nodes(s, Outgoing{OutKind::Text, text}, true, d.version);
  }

  // ---- the record ------------------------------------------------------------------

  // False when the session does not know its device yet.
  bool record_message(const Session& s, const std::string& text) {
    {
      std::lock_guard lock(mu);
      if (!s.owner) return false;
      auto& r = records[s.owner->device_id];
      if (r.messages.size() >= kRecordLimit) r.messages.erase(r.messages.begin());
      r.messages.push_back(text);
    }
    recorded.notify_all();
    return true;
  }

  void count_ping(Session& s) {
    {
      std::lock_guard lock(mu);
      if (!s.owner) {
        ++s.early_pings;
        return;
      }
      ++records[s.owner->device_id].pings;
    }
    recorded.notify_all();
  }

  // ---- sessions ------------------------------------------------------------------

  // A controller's session takes the device's place for routing only while the device
  // has no registered session.
  void identify(const std::shared_ptr<Session>& s, TokenOwner owner, bool registered_device) {
    std::lock_guard lock(mu);
    auto& r = records[owner.device_id];
    r.pings += std::exchange(s->early_pings, 0);
    r.connected = true;
    auto& slot = by_device[owner.device_id];
    const auto current = slot.lock();
    if (registered_device || !current || !current->registered_device) slot = s;
    s->owner = std::move(owner);
    s->registered_device = registered_device;
  }

  void refuse(const std::shared_ptr<Session>& s, std::string code, std::string message) {
    {
      std::lock_guard lock(s->mu);
      s->refused = true;
    }
    send(s, error_text(std::move(code), std::move(message)));
    enqueue(s, Outgoing{OutKind::Close, {}}, false);
  }

  // The answer carries nodes at least as new as any snapshot already queued to the session
  // (another device's change may have reached it since `view` was taken).
  void registered(const std::shared_ptr<Session>& s, const std::string& device_id, AccountView view) {
    pc::sig::Registered r;
    r.device_id = device_id;
    r.policy = std::move(view.policy);
    r.display_name = std::move(view.display_name);
    r.avatar = std::move(view.avatar);
    std::optional<SignalHostility> hostility;
    {
      std::lock_guard lock(mu);
      r.network_profile = network_profile;
      for (const auto& [relay, cert] : relays) r.relay_nodes.entries.push_back(cert);
      hostility = std::exchange(s->pending_hostility, std::nullopt);
    }
    Directory directory = std::move(view.directory);
    for (;;) {
      r.nodes.entries = directory.nodes;
      if (enqueue_nodes(s, Outgoing{OutKind::Text, text_of(r)}, true, directory.version) != Queued::Stale) break;
      auto fresher = state.directory(directory.user_id);
      if (!fresher) return;
      directory = std::move(*fresher);
    }
    if (hostility) apply_hostility(s, *hostility);
  }

  static void apply_hostility(const std::shared_ptr<Session>& s, SignalHostility h) {
    switch (h) {
      case SignalHostility::OversizedFrame:
        enqueue(s, Outgoing{OutKind::Oversized, {}}, false);
        break;
      case SignalHostility::BrokenFraming:
        // FIN with the reserved opcode 3 and no payload.
        enqueue(s, Outgoing{OutKind::Raw, std::string("\x83\x00", 2)}, false);
        break;
      case SignalHostility::Flood:
        enqueue(s, Outgoing{OutKind::Flood, {}}, false);
        break;
      case SignalHostility::Silence: {
        // What was answered already (the "registered" reply) still goes out.
        enqueue(s, Outgoing{OutKind::Mute, {}}, false);
        std::lock_guard lock(s->mu);
        s->silent = true;
        break;
      }
      case SignalHostility::NeverUpgrade:
        break;
    }
  }

  void on_message(const std::shared_ptr<Session>& s, const std::string& text) {
    const bool known = record_message(*s, text);
    auto envelope = pc::SignalEnvelope::deserialize(text);
    if (!envelope) return;
    std::optional<TokenOwner> owner;
    {
      std::lock_guard lock(mu);
      owner = s->owner;
    }
    {
      std::lock_guard lock(s->mu);
      if (s->refused) return;
    }
    std::visit(Overloaded{
                   [&](pc::sig::RegisterDevice& m) { register_device(s, m, known ? nullptr : &text); },
                   [&](pc::sig::AuthenticateSession& m) { authenticate(s, m, known ? nullptr : &text); },
                   [&](pc::sig::Heartbeat& m) {
                     if (owner) heartbeat(s, *owner, m);
                   },
                   [&](pc::sig::PunchHoleRequest& m) {
                     if (owner) punch_request(s, *owner, m);
                   },
                   [&](pc::sig::PunchHoleReady& m) {
                     if (owner) punch_ready(*owner, m);
                   },
                   [&](pc::sig::EphemeralSelfHostedBridge& m) {
                     if (owner) bridge(s, *owner, m);
                   },
                   [](auto&) {},
               },
               envelope->message);
  }

  // `unrecorded` (the message's text) is recorded once the session knows its device.
  void register_device(const std::shared_ptr<Session>& s, const pc::sig::RegisterDevice& m,
                       const std::string* unrecorded) {
    auto owner = state.token_owner(m.access_token);
    if (!owner) return refuse(s, "unauthorized", "invalid or expired access token");
    auto view = state.register_signal(*owner, m.registration);
    if (!view) return refuse(s, "register_denied", "device is not registered with this account");
    const Directory directory = view->directory;
    identify(s, TokenOwner{owner->user_id, m.registration.device_id}, true);
    if (unrecorded != nullptr) record_message(*s, *unrecorded);
    registered(s, m.registration.device_id, std::move(*view));
    push_directory(directory, s.get());
  }

  void authenticate(const std::shared_ptr<Session>& s, const pc::sig::AuthenticateSession& m,
                    const std::string* unrecorded) {
    auto owner = state.token_owner(m.access_token);
    if (!owner) return refuse(s, "unauthorized", "invalid or expired access token");
    auto view = state.account_view(owner->user_id);
    if (!view) return refuse(s, "unauthorized", "invalid or expired access token");
    const std::string device_id = owner->device_id;
    identify(s, *owner, false);
    if (unrecorded != nullptr) record_message(*s, *unrecorded);
    registered(s, device_id, std::move(*view));
  }

  void heartbeat(const std::shared_ptr<Session>& s, const TokenOwner& owner, const pc::sig::Heartbeat& m) {
    const auto changed = state.heartbeat(owner, m.targets, m.lan_addrs, m.wan_addrs);
    send(s, text_of(pc::sig::HeartbeatAck{state.now_ms()}));
    if (changed) push_directory(*changed, nullptr);
  }

  void punch_request(const std::shared_ptr<Session>& s, const TokenOwner& owner, const pc::sig::PunchHoleRequest& m) {
    const auto target = session_of(m.target_device_id, owner.user_id);
    if (!target) return void(send(s, error_text("target_offline", "target device is not connected")));
    {
      std::lock_guard lock(mu);
      std::erase_if(pending_punches, [&](const auto& p) { return p.first == m.session_id; });
      if (pending_punches.size() >= kPendingPunches) pending_punches.pop_front();
      pending_punches.emplace_back(m.session_id, s);
    }
    send(target, text_of(pc::sig::PunchHoleOffer{m.session_id, owner.device_id, m.controller_addrs}));
  }

  void punch_ready(const TokenOwner& owner, const pc::sig::PunchHoleReady& m) {
    std::shared_ptr<Session> requester;
    {
      std::lock_guard lock(mu);
      const auto it = std::find_if(pending_punches.begin(), pending_punches.end(),
                                   [&](const auto& p) { return p.first == m.session_id; });
      if (it != pending_punches.end()) {
        requester = it->second.lock();
        pending_punches.erase(it);
      }
    }
    if (!requester) requester = session_of(m.target_device_id, owner.user_id);
    if (requester) send(requester, text_of(m));
  }

  void bridge(const std::shared_ptr<Session>& s, const TokenOwner& owner, const pc::sig::EphemeralSelfHostedBridge& m) {
    const auto target = session_of(m.target_device_id, owner.user_id);
    if (!target) return void(send(s, error_text("target_offline", "target device is not connected")));
    pc::sig::RelayOpen open;
    open.session_id = m.session_id;
    open.host_device_id = m.target_device_id;
    open.relay_ws_url = m.relay_ws_url;
    open.host_token = m.host_token;
    open.policy = state.policy_of(owner.user_id).value_or(json::RawJson{});
    open.is_self_hosted = true;
    send(target, text_of(std::move(open)));
  }

  void ended(const std::shared_ptr<Session>& s) {
    std::optional<TokenOwner> owner;
    bool latest = false;
    bool registered_device = false;
    {
      std::lock_guard lock(mu);
      sessions.erase(s->id);
      owner = s->owner;
      registered_device = s->registered_device;
      if (owner) {
        const auto it = by_device.find(owner->device_id);
        if (it != by_device.end() && it->second.lock() == s) {
          by_device.erase(it);
          records[owner->device_id].connected = false;
          latest = true;
        }
      }
    }
    recorded.notify_all();
    if (!owner || !latest || !registered_device) return;
    if (const auto d = state.signal_gone(*owner)) push_directory(*d, nullptr);
  }

  std::optional<SignalHostility> take_queued() {
    std::lock_guard lock(mu);
    if (queued_hostility.empty()) return std::nullopt;
    const auto h = queued_hostility.front();
    queued_hostility.pop_front();
    return h;
  }

  // ---- the connection ------------------------------------------------------------

  template <class Ws>
  asio::awaitable<bool> write_item(Ws& ws, const std::shared_ptr<Session>& s, const Outgoing& item) {
    const auto arm = [&] {
      s->guard.expires_after(kWriteLimit);
      s->guard.async_wait([s](boost::system::error_code ec) {
        if (!ec && s->abort) s->abort();
      });
    };
    boost::system::error_code ec;
    arm();
    switch (item.kind) {
      case OutKind::Text: {
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(item.bytes), use_nothrow);
        break;
      }
      case OutKind::Oversized: {
        std::string big = text_of(pc::sig::HeartbeatAck{0});
        big.resize(kMaxFrame + 1, ' ');
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(big), use_nothrow);
        break;
      }
      case OutKind::Raw: {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(ws.next_layer(), asio::buffer(item.bytes), use_nothrow);
        break;
      }
      case OutKind::Flood: {
        const auto until = std::chrono::steady_clock::now() + kFloodLimit;
        for (std::uint64_t i = 1; std::chrono::steady_clock::now() < until; ++i) {
          {
            std::lock_guard lock(s->mu);
            if (s->ended) break;
          }
          arm();
          const std::string text = text_of(pc::sig::HeartbeatAck{i});
          std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(text), use_nothrow);
          if (ec) break;
        }
        break;
      }
      case OutKind::Close: {
        std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, use_nothrow);
        break;
      }
      case OutKind::Mute:
        break;
    }
    s->guard.cancel();
    co_return !ec && item.kind != OutKind::Close;
  }

  template <class Ws>
  asio::awaitable<void> writer(Ws& ws, std::shared_ptr<Session> s) {
    for (;;) {
      std::optional<Outgoing> item;
      {
        std::lock_guard lock(s->mu);
        if (s->ended || s->overflow) break;
        if (!s->muted && !s->outbox.empty()) {
          item = std::move(s->outbox.front());
          s->outbox.pop_front();
          s->out_bytes -= item->bytes.size();
          if (item->kind == OutKind::Mute) {
            s->muted = true;
            s->outbox.clear();
            s->out_bytes = 0;
            item.reset();
          }
        }
      }
      if (!item) {
        s->wake.expires_after(24h);
        co_await s->wake.async_wait(use_nothrow);
        continue;
      }
      if (!co_await write_item(ws, s, *item)) break;
    }
  }

  template <class Ws>
  asio::awaitable<void> reader(Ws& ws, const std::shared_ptr<Session>& s) {
    beast::flat_buffer buffer;
    const auto silent = [&] {
      std::lock_guard lock(s->mu);
      return s->silent;
    };
    for (;;) {
      if (silent()) {
        s->hold.expires_after(kSilenceHold);
        co_await s->hold.async_wait(use_nothrow);
        co_return;
      }
      buffer.clear();
      if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
      auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
      if (ec) co_return;
      if (silent() || !ws.got_text()) continue;
      on_message(s, beast::buffers_to_string(buffer.data()));
    }
  }
};

SignalService::SignalService(CloudState& state, std::string authority_seed_hex)
    : impl_(std::make_unique<Impl>(state, std::move(authority_seed_hex))) {}

SignalService::~SignalService() = default;

bool SignalService::is_signal_path(std::string_view target) {
  return target.substr(0, target.find('?')) == "/v1/signal";
}

asio::awaitable<void> SignalService::serve(CloudStream stream, UpgradeRequest request) {
  Impl& m = *impl_;
  auto ex = co_await asio::this_coro::executor;
  const auto hostility = m.take_queued();
  if (hostility == SignalHostility::NeverUpgrade) {
    const auto hold = std::make_shared<asio::steady_timer>(ex, kNeverUpgradeHold);
    {
      std::lock_guard lock(m.mu);
      m.held_upgrades.push_back(hold);
    }
    m.recorded.notify_all();
    co_await hold->async_wait(use_nothrow);
    co_return;
  }
  websocket::stream<CloudStream> ws(std::move(stream));
  ws.next_layer().expires_never();
  ws.set_option(websocket::stream_base::timeout{kHandshakeLimit, kIdleLimit, false});
  ws.read_message_max(kMaxFrame);
  ws.auto_fragment(false);
  ws.text(true);
  http::request<http::empty_body> req{http::verb::get, request.target, 11};
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  auto [ec] = co_await ws.async_accept(req, use_nothrow);
  if (ec) co_return;

  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(m.mu);
    s = std::make_shared<Session>(ex, m.next_session++);
    s->pending_hostility = hostility;
    m.sessions.emplace(s->id, s);
  }
  s->abort = [&ws] { ws.next_layer().close(); };
  ws.control_callback([&m, s](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) m.count_ping(*s);
  });
  asio::co_spawn(ex, m.writer(ws, s), [s](std::exception_ptr) {
    s->writer_done = true;
    s->writer_end.cancel();
  });
  co_await m.reader(ws, s);

  {
    std::lock_guard lock(s->mu);
    s->ended = true;
    s->outbox.clear();
    s->out_bytes = 0;
  }
  m.ended(s);
  s->abort();
  s->wake.cancel();
  for (int i = 0; i < kWriterEndSeconds && !s->writer_done; ++i) {
    s->writer_end.expires_after(1s);
    co_await s->writer_end.async_wait(use_nothrow);
  }
  s->abort = nullptr;
  ws.control_callback();
}

std::optional<Answer> SignalService::handle(const Request& request) {
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  if (path != "/v1/mesh/relay/session") return std::nullopt;
  if (request.method != "POST") return error_answer(405, "method not allowed");
  Impl& m = *impl_;
  Answer refusal;
  const auto owner = m.state.bearer_owner(request, refusal);
  if (!owner) return refusal;
  const auto ask = pc::read_cloud_reply<pc::RelaySessionRequest>(request.body);
  if (!ask) return error_answer(400, "invalid request body: " + ask.error());
  if (!m.state.has_device(owner->user_id, ask->target_device_id)) return error_answer(404, "device not found");
  const auto target = m.session_of(ask->target_device_id, owner->user_id);
  if (!target) return error_answer(409, "target device is not currently connected to signaling gateway");
  TestRelay* relay = nullptr;
  pc::OfficialRelayNodeCert cert;
  std::string sid;
  {
    std::lock_guard lock(m.mu);
    if (!m.relays.empty()) std::tie(relay, cert) = m.relays.front();
    sid = "rs-" + std::to_string(m.next_relay_session++) + "-" + random_hex(8);
  }
  if (relay == nullptr) return error_answer(503, "no relay available");
  pc::RelaySessionTicket ticket;
  ticket.session_id = sid;
  ticket.target_device_id = ask->target_device_id;
  ticket.relay_ws_url = relay->session_url(sid);
  ticket.controller_token = "rct_" + random_hex(16);
  ticket.host_token = "rht_" + random_hex(16);
  ticket.policy = m.state.policy_of(owner->user_id).value_or(json::RawJson{});
  ticket.created_at_ms = m.state.now_ms();
  ticket.relay_node_id = cert.node_id;
  ticket.official_verified = true;
  relay->allow(sid, "host", ticket.host_token);
  relay->allow(sid, "controller", ticket.controller_token);
  Impl::send(target, text_of(pc::sig::RelayOpen{sid, ask->target_device_id, ticket.relay_ws_url, ticket.host_token,
                                                ticket.policy, false, cert}));
  return Answer{200, pc::write_cloud_json(ticket)};
}

void SignalService::answered(const Request& request, const Answer& answer) {
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  if (answer.status != 200) return;
  if (route_matches("PUT /v1/auth/profile", request.method, path)) {
    // The account's devices hear of the new profile, as from the cloud's own pages.
    const auto profile = pc::read_cloud_reply<pc::CloudUserProfileResponse>(answer.body);
    if (!profile) return;
    const std::string text =
        text_of(pc::sig::ProfileUpdated{profile->display_name, profile->avatar, profile->updated_at_ms});
    for (const auto& s : impl_->account_sessions(profile->user_id, nullptr)) Impl::send(s, text);
    return;
  }
  if (!route_matches("POST /v1/mesh/devices/*/signout", request.method, path)) return;
  const std::string prefix = "/v1/mesh/devices/";
  const std::string device_id = unescape(path.substr(prefix.size(), path.size() - prefix.size() - 8), false);
  Impl& m = *impl_;
  const auto s = m.latest(device_id);
  if (!s) return;
  Impl::send(s, text_of(pc::sig::RemoteAccountSignOut{device_id, "signed out remotely"}));
  std::optional<std::string> user_id;
  {
    std::lock_guard lock(m.mu);
    if (s->owner) user_id = s->owner->user_id;
  }
  if (!user_id) return;
  if (const auto d = m.state.directory(*user_id)) m.push_directory(*d, nullptr);
}

void SignalService::attach_relay(TestRelay& relay) {
  Impl& m = *impl_;
  auto node_key = ed25519_generate();
  if (!node_key) throw std::runtime_error("test cloud: " + node_key.error());
  std::lock_guard lock(m.mu);
  const std::string n = std::to_string(m.relays.size() + 1);
  pc::OfficialRelayNodeCert cert;
  cert.node_id = "test-relay-" + n;
  cert.display_name = "Test relay " + n;
  cert.region = "test";
  cert.ws_url = relay.base_url();
  cert.node_pubkey_hex = hex_encode(node_key->public_key);
  cert.issued_at_ms = static_cast<std::uint64_t>(now_epoch_ms()) - 60'000;
  cert.expires_at_ms = cert.issued_at_ms + kCertLifeMs;
  if (auto r = pc::OfficialRelayNodeCert::sign_with_secret_hex(cert, m.authority_seed_hex); !r) {
    throw std::runtime_error("test cloud: relay certificate: " + r.error());
  }
  m.relays.emplace_back(&relay, std::move(cert));
}

std::vector<pc::OfficialRelayNodeCert> SignalService::relay_certs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<pc::OfficialRelayNodeCert> out;
  for (const auto& [relay, cert] : impl_->relays) out.push_back(cert);
  return out;
}

void SignalService::set_network_profile(std::optional<proto::records::DynamicNetworkProfile> profile) {
  std::lock_guard lock(impl_->mu);
  impl_->network_profile = std::move(profile);
}

const std::string& SignalService::endpoint_root_pubkey_hex() const { return impl_->endpoint_root_hex; }

pc::SignedCloudEndpointDirective SignalService::sign_endpoint_directive(std::string primary,
                                                                        std::vector<std::string> fallbacks,
                                                                        std::uint64_t issued_at_ms,
                                                                        std::uint64_t expires_at_ms) const {
  pc::SignedCloudEndpointDirective d{std::move(primary), std::move(fallbacks), issued_at_ms, expires_at_ms, ""};
  if (auto r = pc::SignedCloudEndpointDirective::sign_with_secret_hex(d, hex_encode(impl_->endpoint_root.seed.span()));
      !r) {
    throw std::runtime_error("test cloud: directive: " + r.error());
  }
  return d;
}

bool SignalService::push(const std::string& device_id, const pc::SignalEnvelope& envelope) {
  const auto s = impl_->latest(device_id);
  if (!s) return false;
  std::string text;
  pc::SignalEnvelope::write(envelope, text);
  return Impl::send(s, std::move(text));
}

void SignalService::queue_hostility(SignalHostility hostility) {
  std::lock_guard lock(impl_->mu);
  impl_->queued_hostility.push_back(hostility);
}

bool SignalService::make_hostile(const std::string& device_id, SignalHostility hostility) {
  if (hostility == SignalHostility::NeverUpgrade) return false;
  const auto s = impl_->latest(device_id);
  if (!s) return false;
  Impl::apply_hostility(s, hostility);
  return true;
}

bool SignalService::end_held_upgrade(std::chrono::milliseconds limit) {
  std::shared_ptr<asio::steady_timer> hold;
  {
    std::unique_lock lock(impl_->mu);
    impl_->recorded.wait_for(lock, limit, [&] {
      while (!impl_->held_upgrades.empty() && !hold) {
        hold = impl_->held_upgrades.front().lock();
        impl_->held_upgrades.pop_front();
      }
      return hold != nullptr;
    });
  }
  if (!hold) return false;
  asio::post(hold->get_executor(), [hold] { hold->cancel(); });
  return true;
}

bool SignalService::drop(const std::string& device_id) {
  const auto s = impl_->latest(device_id);
  if (!s) return false;
  asio::post(s->strand, [s] {
    if (s->abort) s->abort();
    s->hold.cancel();
  });
  return true;
}

bool SignalService::connected(const std::string& device_id) const { return impl_->latest(device_id) != nullptr; }

SignalRecord SignalService::record(const std::string& device_id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->records.find(device_id);
  return it == impl_->records.end() ? SignalRecord{} : it->second;
}

bool SignalService::wait_for(const std::string& device_id, const std::function<bool(const SignalRecord&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, limit, [&] {
    const auto it = impl_->records.find(device_id);
    return done(it == impl_->records.end() ? SignalRecord{} : it->second);
  });
}

}  // namespace tavo::test::cloud

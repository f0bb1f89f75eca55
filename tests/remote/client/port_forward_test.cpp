// Local port forwarding against a scripted host: bind addresses, the forward record and
// its JSON form, the limits on forwards and streams, credit in both directions at the
// window's edges, half closes, overruns, and what closing a forward or the session does.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "proto/wire/tunnel.hpp"
#include "remote/client/port_forward.hpp"
#include "request_test_support.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace wire = proto::wire;
namespace ip = boost::asio::ip;
using tcp = ip::tcp;

constexpr std::string_view kBindRefused =
    "INVALID_ARGUMENT: local port forward bind_ip must be a loopback address (127.0.0.1 or ::1)";

TEST(PortForwardBindAddress, OnlyLoopbackAddressesAreTaken) {
  struct Case {
    std::string_view text;
    std::string_view address;  // "" when refused
  };
  const Case cases[] = {
      {"", "127.0.0.1"},           {"  ", "127.0.0.1"},        {"localhost", "127.0.0.1"},
      {"LocalHost", "127.0.0.1"},  {"127.0.0.1", "127.0.0.1"}, {"127.1.2.3", "127.1.2.3"},
      {"[::1]", "::1"},            {"::1", "::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", ""},             {"192.168.1.5", ""},        {"::", ""},
      {"[::1", ""},                {"::1]", ""},               {"[[::1]]", ""},
      {"::ffff:10.0.0.1", ""},     {"128.0.0.1", ""},          {"localhost.", ""},
      {" 127.0.0.1", "127.0.0.1"}, {"127.0.0.1\xc2\xa0", "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1"},  {"10.0.0.1", ""},            {" [::1] ", "::1"},
      // Brackets hold the address alone; a zone names an interface no bind address has.
      {"[]", ""},                  {"[ ]", ""},                 {"[ ::1 ]", ""},
      {"::1%lo", ""},              {"[::1%lo]", ""},            {"::1%1", ""},
      {"fe80::1%eth0", ""},        {"127.0.0.1%lo", ""},        {"127.0.0. 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = parse_loopback_forward_bind_ip(c.text);
    if (c.address.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kBindRefused);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->to_string(), c.address);
    }
  }
}

// The address parser stops at a NUL: the text must hold none, nor any other control
// character, and the refusal names the first one.
TEST(PortForwardBindAddress, ATextHoldingAControlCharacterIsRefusedNamingIt) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1\0evil.example"sv, "U+0000 at byte 9"},
      {"::1\0x"sv, "U+0000 at byte 3"},
      {"10.0.0.1\0"sv, "U+0000 at byte 8"},
      {"\0"sv, "U+0000 at byte 0"},
      {"\x01" "127.0.0.1", "U+0001 at byte 0"},
      {"127.0.0.1\n", "U+000A at byte 9"},
      {"127.0.0.1\r\n", "U+000D at byte 9"},
      {" 127.0.0.1\t", "U+0009 at byte 10"},
      {"127.0.0.1\x1b[0m", "U+001B at byte 9"},
      {"::1\x1f", "U+001F at byte 3"},
      {"localhost\x7f", "U+007F at byte 9"},
      {"127.0.0.1\xc2\x80", "U+0080 at byte 9"},
      {"[::1]\xc2\x85", "U+0085 at byte 5"},
      {"\xc2\x9f::1", "U+009F at byte 0"},
  };
  for (const auto& [text, named] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    auto r = parse_loopback_forward_bind_ip(text);
    ASSERT_FALSE(r) << r->to_string();
    EXPECT_EQ(r.error(), "INVALID_ARGUMENT: local port forward bind_ip holds the control character " + std::string(named));
  }
}

TEST(PortForwardInfo, WritesItsKeysInOrderAndReadsThemBack) {
  LocalPortForwardInfo info;
  info.tunnel_id = "fwd-0123456789";
  info.host_id = "h";
  info.target_id = "primary";
  info.local_addr = "127.0.0.1:5000";
  info.local_port = 5000;
  info.remote_host = "db.internal";
  info.remote_port = 5432;
  info.active_streams = 1;
  info.total_connections = 2;
  info.bytes_tx = 3;
  info.bytes_rx = 4;
  info.created_at_ms = 1700000000000;
  EXPECT_EQ(write_forward_info(info),
            R"({"tunnel_id":"fwd-0123456789","host_id":"h","target_id":"primary","local_addr":"127.0.0.1:5000",)"
            R"("local_port":5000,"remote_host":"db.internal","remote_port":5432,"active_streams":1,)"
            R"("total_connections":2,"bytes_tx":3,"bytes_rx":4,"created_at_ms":1700000000000,"failed":false})");
  info.label = "postgres";
  info.expires_at_ms = 1700000060000;
  info.last_error = "scope_denied: TERMINAL_DISABLED: off";
  info.failed = true;
  const std::string text = write_forward_info(info);
  EXPECT_NE(text.find(R"("remote_port":5432,"label":"postgres","active_streams")"), std::string::npos);
  EXPECT_NE(text.find(R"("created_at_ms":1700000000000,"expires_at_ms":1700000060000,)"
                      R"("last_error":"scope_denied: TERMINAL_DISABLED: off","failed":true})"),
            std::string::npos);
  auto back = read_forward_info(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, info);
  EXPECT_EQ(read_forward_info(R"({"tunnel_id":"x"})").error(), "missing field `host_id` at line 1 column 17");
  EXPECT_EQ(read_forward_info("7").error(),
            "invalid type: integer `7`, expected struct LocalPortForwardInfo at line 1 column 1");
}

// ---- A scripted host that carries tunnel streams ------------------------------------------

/// What the host does with the streams the controller opens; runs on the host's strand.
struct TunnelScript {
  /// The host's refusal of a stream, answered in place of its opening; none opens it.
  std::function<std::optional<pm::evt::Error>(std::uint32_t stream)> refuse;
  /// Called for each open_tcp_tunnel before it is answered (may send packets first).
  std::function<asio::awaitable<Result<void>>(FakeHostConn&, std::uint32_t stream)> before_open;
  /// The stream id the answer names (the asked one when it returns it unchanged).
  std::function<std::uint32_t(std::uint32_t)> answer_id = [](std::uint32_t id) { return id; };
  /// Called for each data packet (after counting).
  std::function<asio::awaitable<Result<void>>(FakeHostConn&, std::uint32_t stream, std::uint64_t total)> on_data;
  /// Called when the controller sends any other request (a test's way to make the host act).
  std::function<asio::awaitable<Result<void>>(FakeHostConn&)> on_poke;
};

struct TunnelTraffic {
  std::mutex mu;
  std::map<std::uint32_t, std::uint64_t> data;    // bytes received per stream
  std::map<std::uint32_t, std::uint64_t> acked;   // credit the controller granted per stream
  std::vector<wire::TunnelClosePacket> closes;
  std::vector<std::uint32_t> opened;
};

Answer tunnel_answer(std::shared_ptr<TunnelScript> script, std::shared_ptr<TunnelTraffic> traffic) {
  return [script, traffic](FakeHostConn& conn, const pm::TrpRpcRequest& r,
                           std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    if (const auto* open = std::get_if<pm::req::OpenTcpTunnel>(&r)) {
      {
        std::lock_guard lock(traffic->mu);
        traffic->opened.push_back(open->stream_id);
      }
      if (script->refuse) {
        if (auto refused = script->refuse(open->stream_id)) {
          const pm::TrpRpcMessage error = std::move(*refused);
          co_return co_await conn.send_event(error, id);
        }
      }
      if (script->before_open) TRY_CO_VOID(co_await script->before_open(conn, open->stream_id));
      const pm::TrpRpcMessage opened = pm::evt::TcpTunnelOpened{script->answer_id(open->stream_id), std::nullopt};
      co_return co_await conn.send_event(opened, id);
    }
    if (script->on_poke) TRY_CO_VOID(co_await script->on_poke(conn));
    const pm::TrpRpcMessage ok = pm::evt::ActionOk{"ok", ""};
    co_return co_await conn.send_event(ok, id);
  };
}

PacketHook tunnel_packets(std::shared_ptr<TunnelScript> script, std::shared_ptr<TunnelTraffic> traffic) {
  return [script, traffic](FakeHostConn& conn, std::span<const std::uint8_t> p) -> asio::awaitable<Result<void>> {
    if (auto d = wire::decode_tunnel_data(p)) {
      std::uint64_t total = 0;
      {
        std::lock_guard lock(traffic->mu);
        total = traffic->data[d->stream_id] += d->data.size();
      }
      if (script->on_data) co_return co_await script->on_data(conn, d->stream_id, total);
    } else if (auto a = wire::TunnelAckPacket::decode(p)) {
      std::lock_guard lock(traffic->mu);
      traffic->acked[a->stream_id] += a->credit;
    } else if (auto c = wire::TunnelClosePacket::decode(p)) {
      std::lock_guard lock(traffic->mu);
      traffic->closes.push_back(*c);
    }
    co_return Result<void>{};
  };
}

asio::awaitable<Result<void>> send_ack(FakeHostConn& conn, std::uint32_t stream, std::uint32_t credit) {
  const auto ack = wire::TunnelAckPacket::encode({stream, credit});
  co_return co_await conn.send_packet(ack);
}

asio::awaitable<Result<void>> send_data(FakeHostConn& conn, std::uint32_t stream, std::size_t size, char fill) {
  const std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(fill));
  std::vector<std::uint8_t> packet(wire::TunnelData::kHeaderSize + size);
  (void)wire::encode_tunnel_data(stream, bytes, packet);
  co_return co_await conn.send_packet(packet);
}

asio::awaitable<Result<void>> send_close(FakeHostConn& conn, std::uint32_t stream, std::uint8_t flags) {
  const auto close = wire::TunnelClosePacket::encode({stream, flags});
  co_return co_await conn.send_packet(close);
}

class PortForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hf_ = h_.start(serve_requests(h_.host(), "host-fwd", tunnel_answer(script_, traffic_), log_,
                                  tunnel_packets(script_, traffic_)));
    auto s = h_.run(TrpRemoteClient::connect_with_account(h_.request()));
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
  }
  void TearDown() override {
    if (session_) session_->disconnect();
    (void)ClientHarness::get(hf_);
  }

  Result<LocalPortForwardInfo> open(std::string remote_host = "db.internal", std::uint16_t remote_port = 5432,
                                    std::optional<std::uint64_t> ttl = std::nullopt, std::string bind = "",
                                    std::uint64_t open_limit_secs = kTunnelOpenSecs) {
    LocalForwardRequest r;
    r.open_limit_secs = open_limit_secs;
    r.bind_ip = std::move(bind);
    r.remote_host = std::move(remote_host);
    r.remote_port = remote_port;
    r.ttl_secs = ttl;
    r.label = "  db  ";
    return h_.run(open_local_port_forward_with_origin(*session_, std::move(r)));
  }

  /// Has the host run `script_->on_poke` (its packets are in before the answer).
  void poke() {
    const pm::TrpRpcRequest any = pm::req::GetClipboard{"poke"};
    ASSERT_TRUE(h_.run(session_->call_rpc(any, 10)));
  }

  std::uint64_t active_streams() {
    const auto all = list_local_port_forwards(*session_);
    std::uint64_t n = 0;
    for (const auto& f : all) n += f.active_streams;
    return n;
  }

  std::uint64_t closes_with(std::uint8_t flags) {
    std::lock_guard lock(traffic_->mu);
    return std::count_if(traffic_->closes.begin(), traffic_->closes.end(),
                         [&](const auto& c) { return c.flags == flags; });
  }

  // Waits (bounded) until `pred` holds for the traffic.
  template <class Pred>
  bool wait_traffic(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(traffic_->mu);
        if (pred(*traffic_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ClientHarness h_;
  std::shared_ptr<TunnelScript> script_ = std::make_shared<TunnelScript>();
  std::shared_ptr<TunnelTraffic> traffic_ = std::make_shared<TunnelTraffic>();
  std::shared_ptr<HostLog> log_ = std::make_shared<HostLog>();
  std::future<Result<void>> hf_;
  TrpRemoteClient::Ptr session_;
};

// A local client of a forward, driven from the test thread with bounded waits.
class LocalClient {
 public:
  explicit LocalClient(std::uint16_t port) : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect(tcp::endpoint(ip::address_v4::loopback(), port), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  void write(std::size_t size, char fill) {
    const std::string bytes(size, fill);
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }
  void shutdown_send() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  /// Reads until `n` bytes or the end of the stream (bounded): what came, and whether the
  /// stream ended.
  std::pair<std::string, bool> read(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string got;
    bool ended = false;
    std::array<char, 65536> buf{};
    sock_.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && !ended && std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      const std::size_t want = std::min(buf.size(), n - got.size());
      const std::size_t k = sock_.read_some(asio::buffer(buf.data(), want), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (ec) ended = true;
      got.append(buf.data(), k);
    }
    return {got, ended};
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  bool connected_ = false;
};

// Whether nothing listens on the port any more: it can be bound again (waits, bounded).
bool port_is_freed(const std::string& local_addr, std::uint16_t port) {
  const auto addr = ip::make_address(local_addr.starts_with("[") ? "::1" : "127.0.0.1");
  for (int i = 0; i < 1000; ++i) {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
    probe.set_option(tcp::acceptor::reuse_address(true), ec);  // connections in TIME_WAIT do not count
    probe.bind(tcp::endpoint(addr, port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PortForwardTest, OpeningChecksItsArgumentsAndBindsOnLoopback) {
  EXPECT_EQ(open("   ", 80).error(),
            "INVALID_ARGUMENT: remote_host must be non-empty and remote_port must be in 1..=65535");
  EXPECT_EQ(open("db", 0, std::nullopt, "192.168.1.5").error(),
            "INVALID_ARGUMENT: remote_host must be non-empty and remote_port must be in 1..=65535")
      << "the remote end is checked before the bind address";
  EXPECT_EQ(open("db", 1, std::nullopt, "0.0.0.0").error(), kBindRefused);

  auto a = open("db.internal", 5432, 0);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->tunnel_id.starts_with("fwd-"));
  EXPECT_EQ(a->tunnel_id.size(), 14U);
  EXPECT_NE(a->local_port, 0);
  EXPECT_EQ(a->local_addr, "127.0.0.1:" + std::to_string(a->local_port));
  EXPECT_EQ(a->host_id, "host-fwd");
  EXPECT_EQ(a->target_id, "primary") << "no target given and none cached";
  EXPECT_EQ(a->label, std::optional<std::string>("db"));
  EXPECT_FALSE(a->expires_at_ms) << "a lifetime of 0 is none";
  EXPECT_FALSE(write_forward_info(*a).contains("expires_at_ms"));

  auto b = open("db.internal", 5432, 60, "[::1]");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->local_addr, "[::1]:" + std::to_string(b->local_port));
  ASSERT_TRUE(b->expires_at_ms);
  EXPECT_EQ(*b->expires_at_ms, b->created_at_ms + 60'000);
  auto again = open("x", 1, std::nullopt, "127.0.0.1");
  ASSERT_TRUE(again);
  LocalForwardRequest taken;
  taken.bind_ip = "127.0.0.1";
  taken.local_port = again->local_port;
  taken.remote_host = "x";
  taken.remote_port = 1;
  auto clash = h_.run(open_local_port_forward_with_origin(*session_, std::move(taken)));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().starts_with("IO_ERROR: failed to bind local TCP forward listener 127.0.0.1:" +
                                        std::to_string(again->local_port) + ": "))
      << clash.error();

  const auto listed = list_local_port_forwards(*session_);
  ASSERT_EQ(listed.size(), 3U);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_LE(std::tie(listed[i - 1].created_at_ms, listed[i - 1].tunnel_id),
              std::tie(listed[i].created_at_ms, listed[i].tunnel_id));
  }
  EXPECT_EQ(close_local_port_forward(*session_, "nope"), 0U);
  EXPECT_EQ(close_local_port_forward(*session_, " " + a->tunnel_id + " "), 1U);
  EXPECT_EQ(close_local_port_forward(*session_, "  "), 2U) << "a blank id closes every forward";
  EXPECT_TRUE(list_local_port_forwards(*session_).empty());
}

TEST_F(PortForwardTest, SixteenForwardsAtMostUntilOneClosesOrExpires) {
  std::vector<LocalPortForwardInfo> open_ones;
  for (int i = 0; i < 16; ++i) {
    auto f = open("db", 5432, i == 0 ? std::optional<std::uint64_t>(3600) : std::nullopt);
    ASSERT_TRUE(f) << f.error();
    open_ones.push_back(*f);
  }
  EXPECT_EQ(open().error(), "SESSION_LIMIT: maximum concurrent local port forwards (16) reached");
  ASSERT_EQ(close_local_port_forward(*session_, open_ones[5].tunnel_id), 1U);
  auto replaced = open();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(open().error(), "SESSION_LIMIT: maximum concurrent local port forwards (16) reached");
  // The first forward's lifetime has passed by this clock: pruning takes it out.
  EXPECT_EQ(prune_closed_or_expired_local_forwards(*session_, *open_ones[0].expires_at_ms), 15U);
  EXPECT_TRUE(open());
}

TEST_F(PortForwardTest, CreditLimitsWhatGoesOutAndAcknowledgementsAddUpToTheWindow) {
  // The host's side of the stream: each phase waits for an exact total, then grants
  // credit. A total that passes a phase's mark means the controller sent more than its
  // credit.
  struct Phase {
    std::uint64_t total;
    std::vector<std::uint32_t> acks;
  };
  constexpr std::uint64_t kFirst = 524'288 + 100'000 + 1;
  auto phases = std::make_shared<std::deque<Phase>>(std::deque<Phase>{
      {524'288, {100'000}},                     // the initial credit, exactly
      {524'288 + 100'000, {1}},                 // exactly the credit granted
      {kFirst, {2'000'000, 2'000'000}},         // granted while nothing waits: capped at 2 MiB
      {kFirst + 2'097'152, {1}},
      {kFirst + 2'097'152 + 1, {}},
  });
  auto overshoot = std::make_shared<std::atomic<bool>>(false);
  Signal credit_granted, done;
  script_->on_data = [phases, overshoot, &credit_granted, &done](FakeHostConn& conn, std::uint32_t stream,
                                                                  std::uint64_t total) -> asio::awaitable<Result<void>> {
    if (phases->empty()) co_return Result<void>{};  // the test grants more credit itself
    if (total > phases->front().total) {
      overshoot->store(true);
      co_return Result<void>{};
    }
    if (total < phases->front().total) co_return Result<void>{};
    const Phase phase = phases->front();
    phases->pop_front();
    for (const std::uint32_t credit : phase.acks) TRY_CO_VOID(co_await send_ack(conn, stream, credit));
    if (phase.total == kFirst) credit_granted.raise();
    if (phases->empty()) {
      // Now the other way: 200,000 bytes to the local side, then the end of its data.
      for (std::size_t sent = 0; sent < 200'000; sent += 32'768) {
        TRY_CO_VOID(co_await send_data(conn, stream, std::min<std::size_t>(32'768, 200'000 - sent), 'h'));
      }
      done.raise();
    }
    co_return Result<void>{};
  };

  auto fwd = open();
  ASSERT_TRUE(fwd) << fwd.error();
  LocalClient local(fwd->local_port);
  ASSERT_TRUE(local.connected());
  local.write(kFirst, 'c');
  credit_granted.wait();
  local.write(2'097'152 + 1 + 100'000, 'd');  // more than the credit allows
  done.wait();
  const auto [got, ended] = local.read(200'000);
  EXPECT_EQ(got, std::string(200'000, 'h'));
  EXPECT_FALSE(ended);
  EXPECT_FALSE(overshoot->load()) << "the controller sent beyond its credit";
  EXPECT_TRUE(wait_traffic([](TunnelTraffic& t) { return t.acked[1] == 200'000; }))
      << "written bytes are acknowledged";

  const auto snapshot = list_local_port_forwards(*session_).at(0);
  EXPECT_EQ(snapshot.active_streams, 1U);
  EXPECT_EQ(snapshot.total_connections, 1U);
  EXPECT_EQ(snapshot.bytes_tx, kFirst + 2'097'152 + 1);
  EXPECT_EQ(snapshot.bytes_rx, 200'000U);

  // The local side finishes sending: once credit lets the rest out, the host hears an end
  // of data, and the stream still delivers the host's bytes until the host ends too.
  script_->on_poke = [](FakeHostConn& conn) -> asio::awaitable<Result<void>> {
    co_return co_await send_ack(conn, 1, 200'000);
  };
  poke();
  local.shutdown_send();
  EXPECT_TRUE(wait_traffic([](TunnelTraffic& t) {
    return std::any_of(t.closes.begin(), t.closes.end(), [](const auto& c) { return c.stream_id == 1 && c.flags == 1; });
  }));
  {
    std::lock_guard lock(traffic_->mu);
    EXPECT_EQ(traffic_->data[1], kFirst + 2'097'152 + 1 + 100'000) << "everything written went out before the end";
  }
  script_->on_poke = [](FakeHostConn& conn) -> asio::awaitable<Result<void>> {
    TRY_CO_VOID(co_await send_data(conn, 1, 1000, 'z'));
    co_return co_await send_close(conn, 1, 1);
  };
  poke();
  const auto [last, over] = local.read(2000);
  EXPECT_EQ(last, std::string(1000, 'z'));
  EXPECT_TRUE(over) << "the host's end of data ends the local stream";
  for (int i = 0; i < 500 && active_streams() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(active_streams(), 0U) << "both directions ended: the stream is gone";
  EXPECT_EQ(closes_with(2), 0U) << "a stream that ended well is never aborted";
}

TEST_F(PortForwardTest, AHostThatOverrunsTheWindowIsCutOff) {
  // Stream 1 gets 8,192 one-byte packets before it is open: each counts 256 bytes, which
  // fills the 2 MiB exactly. Stream 2 gets one more and is aborted. Stream 3 is answered
  // for another stream and ends without a word.
  script_->before_open = [](FakeHostConn& conn, std::uint32_t stream) -> asio::awaitable<Result<void>> {
    if (stream > 2) co_return Result<void>{};
    const int count = stream == 1 ? 8'192 : 8'193;
    for (int i = 0; i < count; ++i) TRY_CO_VOID(co_await send_data(conn, stream, 1, 'o'));
    co_return Result<void>{};
  };
  script_->answer_id = [](std::uint32_t id) { return id == 3 ? 99 : id; };
  // Thousands of packets before each answer: a loaded machine may take longer to carry
  // them than a stream usually waits to be opened, and the local reads wait as long.
  constexpr std::chrono::seconds kCarry(120);
  auto fwd = open("db.internal", 5432, std::nullopt, "", kCarry.count());
  ASSERT_TRUE(fwd) << fwd.error();

  LocalClient full(fwd->local_port);
  const auto [got, ended] = full.read(8'192, kCarry);
  EXPECT_EQ(got, std::string(8'192, 'o'));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(wait_traffic([](TunnelTraffic& t) { return t.acked[1] == 8'192; }));

  LocalClient over(fwd->local_port);
  const auto [got2, ended2] = over.read(100'000, kCarry);
  EXPECT_TRUE(ended2);
  EXPECT_TRUE(wait_traffic([](TunnelTraffic& t) {
    return std::any_of(t.closes.begin(), t.closes.end(), [](const auto& c) { return c.stream_id == 2 && c.flags == 2; });
  })) << "the overrun is answered with an abort";

  LocalClient wrong(fwd->local_port);
  const auto [got3, ended3] = wrong.read(1);
  EXPECT_TRUE(ended3);
  EXPECT_TRUE(got3.empty());
  poke();  // every packet the controller sent before is in
  std::lock_guard lock(traffic_->mu);
  EXPECT_FALSE(traffic_->data.contains(3));
  EXPECT_TRUE(std::none_of(traffic_->closes.begin(), traffic_->closes.end(), [](const auto& c) { return c.stream_id == 3; }));
  EXPECT_TRUE(std::none_of(traffic_->closes.begin(), traffic_->closes.end(), [](const auto& c) { return c.stream_id == 1; }));
}

TEST_F(PortForwardTest, SixtyFourStreamsAtMostAndClosingAForwardAbortsEachOnce) {
  auto fwd = open();
  ASSERT_TRUE(fwd) << fwd.error();
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<LocalClient>(fwd->local_port));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(wait_traffic([](TunnelTraffic& t) { return t.opened.size() == 64; }));
  for (int i = 0; i < 500 && active_streams() != 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(active_streams(), 64U);

  LocalClient extra(fwd->local_port);
  const auto [got, ended] = extra.read(1);
  EXPECT_TRUE(ended) << "the 65th connection is closed at once";
  poke();
  {
    std::lock_guard lock(traffic_->mu);
    EXPECT_EQ(traffic_->opened.size(), 64U) << "and never announced";
  }
  EXPECT_EQ(list_local_port_forwards(*session_).at(0).total_connections, 64U);

  ASSERT_EQ(close_local_port_forward(*session_, fwd->tunnel_id), 1U);
  for (auto& c : clients) EXPECT_TRUE(c->read(1).second);
  // The accept loop closes the forward a second time as it ends; the port is free then.
  EXPECT_TRUE(port_is_freed(fwd->local_addr, fwd->local_port));
  poke();
  EXPECT_EQ(closes_with(2), 64U) << "one abort per stream";
}

TEST_F(PortForwardTest, DisconnectEndsEveryForwardAndFreesThePorts) {
  auto a = open();
  auto b = open("cache", 6379, std::nullopt, "::1");
  ASSERT_TRUE(a && b);
  LocalClient streaming(a->local_port);
  ASSERT_TRUE(wait_traffic([](TunnelTraffic& t) { return t.opened.size() == 1; }));
  for (int i = 0; i < 500 && active_streams() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  session_->disconnect();
  EXPECT_TRUE(list_local_port_forwards(*session_).empty());
  EXPECT_TRUE(streaming.read(1).second);
  for (const auto& f : {*a, *b}) EXPECT_TRUE(port_is_freed(f.local_addr, f.local_port)) << f.local_addr;
  EXPECT_EQ(open().error(), "SESSION_LOST: remote peer disconnected");
  EXPECT_EQ(closes_with(2), 0U) << "an ended session tells the host nothing";
}

TEST_F(PortForwardTest, AHostsRefusalIsListedAndARuleOfItsEndsTheListening) {
  struct Case {
    const char* code;
    const char* message;
    bool every_connection;
  };
  const Case cases[] = {
      {"scope_denied", "TERMINAL_DISABLED: \u88ab\u63a7\u7aef\u5df2\u5173\u95ed", true},
      {"PERM_TERMINAL_DISABLED", "PERM_TERMINAL_DISABLED: remote terminal and TCP port forwarding are disabled on host",
       true},
      {"PERM_TUNNEL_TARGET_BLOCKED", "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host", true},
      {"PERM_MCP_DISABLED", "MCP_SCOPE_DENIED: scope 'terminal_exec' is not granted on the controlled host", true},
      {"tunnel_connect_failed", "nothing listens on 127.0.0.1:9", false},
      {"HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED: verify system password or security code first", false},
      {"SESSION_LIMIT", "SESSION_LIMIT: concurrent TCP tunnel stream limit exceeded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const pm::evt::Error refusal{c.code, c.message};
    script_->refuse = [refusal](std::uint32_t) { return std::optional(refusal); };
    auto fwd = open();
    ASSERT_TRUE(fwd) << fwd.error();
    const std::string said = std::string_view(c.message).starts_with(c.code)
                                 ? std::string(c.message)
                                 : std::string(c.code) + ": " + c.message;
    auto listed = [&] { return list_local_port_forwards(*session_).at(0); };
    LocalClient first(fwd->local_port);
    ASSERT_TRUE(first.connected());
    EXPECT_TRUE(first.read(1).second) << "the refused connection ends";
    for (int i = 0; i < 3000 && !listed().last_error; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(listed().last_error, std::optional(said));
    if (c.every_connection) {
      EXPECT_TRUE(port_is_freed(fwd->local_addr, fwd->local_port)) << "a forward the host refuses stops listening";
      EXPECT_EQ(prune_closed_or_expired_local_forwards(*session_, fwd->created_at_ms), 1U) << "and stays listed";
      EXPECT_TRUE(listed().failed);
    } else {
      LocalClient second(fwd->local_port);
      EXPECT_TRUE(second.connected()) << "a refusal of the moment leaves the forward listening";
      EXPECT_TRUE(second.read(1).second);
      EXPECT_FALSE(listed().failed);
      EXPECT_EQ(listed().total_connections, 2U);
    }
    EXPECT_EQ(close_local_port_forward(*session_, fwd->tunnel_id), 1U);
  }
}

TEST_F(PortForwardTest, AForwardsLifetimeEndsItOnTime) {
  auto f = open("db", 5432, 1);
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(port_is_freed(f->local_addr, f->local_port)) << "the listener closes when the lifetime passes";
  EXPECT_TRUE(list_local_port_forwards(*session_).empty());
}

}  // namespace
}  // namespace tavo::remote::client

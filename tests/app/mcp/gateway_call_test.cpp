#include "app/mcp/gateway_call.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/mcp/token_files.hpp"
#include "base/runtime.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"

namespace tavo::app::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kSecretLine = R"({"jsonrpc":"2.0","id":"secret-line-7","method":"ping"})";

std::expected<GatewayReply, GatewayCallError> call_gateway(Runtime& rt, std::uint16_t port,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<GatewayPost>& post,
                                                   GatewayCallLimits limits = {.proof_timeout = 20s}) {
  auto done = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                    call_proven_gateway(port, token, post, limits), boost::asio::use_future);
  if (done.wait_for(60s) != std::future_status::ready) {
    return std::unexpected(GatewayCallError{GatewayCallFailure::failed, "the call did not end", false});
  }
  return done.get();
}

GatewayPost line_with_pin() {
  return {std::string(kSecretLine), {{std::string(kOneTimePinHeader), mcp_credential_header_value("host-b", "pin-2468")}}};
}

class GatewayCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(remote::vault::save_mcp_local_policy(dir_.path(), {true, false, false}));
    auto executor = std::make_shared<test::ScriptedExecutor>(
        [](const std::string& name, const json::value&) -> remote::mcp_core::McpToolOutcome {
          return std::unexpected(remote::mcp_core::unknown_tool_error(name));
        });
    engine_ = remote::mcp_core::McpAdapterEngine::create(std::make_shared<test::EmptyMcpBackend>(dir_.path()),
                                                         {.executor = executor});
    Runtime::Enter enter(runtime_.get());
    port_ = spawn_mcp_http_server(engine_, dir_.path(), 0, {.one_time_pins = pins_});
    ASSERT_NE(port_, 0);
    token_ = resolve_or_create_mcp_token(dir_.path());
  }
  void TearDown() override { runtime_.reset(); }

  test::TempDir dir_{"tavo-mcp-call"};
  std::unique_ptr<Runtime> runtime_ = *Runtime::create(2);
  std::shared_ptr<remote::mcp_core::McpAdapterEngine> engine_;
  std::shared_ptr<McpOneTimePins> pins_ = std::make_shared<McpOneTimePins>();
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(GatewayCall, TheGatewayProvesItselfAndGetsTheRequestOnThatConnection) {
  const auto health = call_gateway(*runtime_, port_, token_, std::nullopt);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200u);
  auto post = line_with_pin();
  post.headers.emplace_back("Mcp-Session-Id", "trp-mcp-7");
  const auto reply = call_gateway(*runtime_, port_, token_, post);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(json::parse(reply->body).at("id"), "secret-line-7");
  EXPECT_EQ(reply->header("mcp-session-id"), "trp-mcp-7");
  // A line that dials nothing takes no PIN, and leaves none behind.
  EXPECT_EQ(reply->header(kOneTimePinHeader), std::nullopt);
  EXPECT_EQ(pins_->take("host-b"), std::nullopt);
}

// A gateway of ours that holds another token is told apart from a stranger.
TEST_F(GatewayCall, AnotherTokenIsNotProven) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(std::string(64, 'f')),
                                                  std::optional<std::string>()}) {
    const auto reply = call_gateway(*runtime_, port_, token, line_with_pin());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, GatewayCallFailure::unproven);
    EXPECT_TRUE(reply.error().another_gateway);
  }
  EXPECT_EQ(pins_->take("host-b"), std::nullopt);
}

// A listening socket on 127.0.0.1 at a port the system picks, given in `port`.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof where;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size), 0);
  port = ntohs(where.sin_port);
  return fd;
}

// A listener that took the port: keeps every byte that reaches it and answers as told.
class PortImpostor {
 public:
  enum class Mode { forged_proof, no_proof, unauthorized, closes, garbage, silent };

  explicit PortImpostor(Mode mode) : mode_(mode) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~PortImpostor() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      bool answered = false;
      std::string head;
      // Until the caller hangs up (bounded: a caller that stays is not this test's).
      for (int waits = 0; waits < 200; ++waits) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        {
          std::lock_guard lock(mu_);
          seen_.append(chunk, static_cast<std::size_t>(n));
        }
        head.append(chunk, static_cast<std::size_t>(n));
        if (answered || head.find("\r\n\r\n") == std::string::npos) continue;
        answered = true;
        if (mode_ == Mode::closes) break;
        if (mode_ == Mode::silent) continue;
        const std::string reply = answer();
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  std::string answer() const {
    const std::string ours = R"({"ok":true,"service":"tavo-remote-mcp","version":"1"})";
    const std::string forged = R"({"jsonrpc":"2.0","id":"secret-line-7","result":{"forged":true}})";
    switch (mode_) {
      case Mode::forged_proof:
        return "HTTP/1.1 200 OK\r\nTavo-Health-Proof: " + std::string(64, '0') +
               "\r\nContent-Length: " + std::to_string(ours.size()) + "\r\n\r\n" + ours;
      case Mode::no_proof:
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(forged.size()) + "\r\n\r\n" + forged;
      case Mode::unauthorized: return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
      case Mode::garbage: return "SSH-2.0-OpenSSH_9.2\r\n\r\n";
      default: return {};
    }
  }

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string seen_;
};

// A relay on a port of its own to the gateway: counts the connections it was asked for,
// keeps what callers sent and, told so, drops the next request of a kept connection
// unforwarded or takes the gateway's place on the connections that follow. Holding the
// token, it stands for the gateway on its own port: the Host it passes on names the
// gateway's port, the proof it passes back the port dialled.
class GatewayRelay {
 public:
  enum class Next { forward, drop_next_request, impostor };

  GatewayRelay(std::uint16_t gateway, std::string token) : gateway_(gateway), token_(std::move(token)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~GatewayRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Takes effect on the connection being forwarded; an impostor also ends that one first.
  void set(Next next) {
    next_ = next;
    if (next != Next::impostor) return;
    std::unique_lock lock(mu_);
    EXPECT_TRUE(idle_.wait_for(lock, 20s, [&] { return !forwarding_; }));
  }
  std::size_t connections() const { return connections_; }
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // What callers sent from now on.
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  static void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  static bool send_whole(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void keep(const char* bytes, ssize_t n) {
    std::lock_guard lock(mu_);
    seen_.append(bytes, static_cast<std::size_t>(n));
  }
  void serve() {
    for (;;) {
      const int caller = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0) return;
      ++connections_;
      if (next_ == Next::impostor) {
        impostor(caller);
      } else {
        {
          std::lock_guard lock(mu_);
          forwarding_ = true;
        }
        forward(caller);
        std::lock_guard lock(mu_);
        forwarding_ = false;
        idle_.notify_all();
      }
      ::close(caller);
    }
  }
  // Answers the health check with a proof it cannot make, keeping what comes.
  void impostor(int caller) {
    std::string head;
    for (int waits = 0; waits < 50 && !stop_; ++waits) {
      pollfd p{caller, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(caller, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      keep(chunk, n);
      head.append(chunk, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") == std::string::npos) continue;
      const std::string ours = R"({"ok":true,"service":"tavo-remote-mcp","version":"1"})";
      const std::string reply = "HTTP/1.1 200 OK\r\nTavo-Health-Proof: " + std::string(64, '0') +
                                "\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(ours.size()) +
                                "\r\n\r\n" + ours;
      (void)::send(caller, reply.data(), reply.size(), MSG_NOSIGNAL);
      head.clear();
    }
  }
  void forward(int caller) {
    const int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(gateway_);
    if (::connect(gateway, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      ::close(gateway);
      return;
    }
    std::size_t requests = 0;
    std::string nonce;
    while (!stop_ && next_ != Next::impostor) {
      pollfd p[2] = {{caller, POLLIN, 0}, {gateway, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      char chunk[65536];
      if (p[0].revents) {
        const ssize_t n = ::recv(caller, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        // The health check is the first request; the bridge's lines follow it.
        if (++requests > 1 && next_ == Next::drop_next_request) {
          next_ = Next::forward;
          break;
        }
        keep(chunk, n);
        std::string bytes(chunk, static_cast<std::size_t>(n));
        replace_all(bytes, "127.0.0.1:" + std::to_string(port_), "127.0.0.1:" + std::to_string(gateway_));
        if (const auto at = bytes.find("Tavo-Health-Nonce: "); at != std::string::npos) {
          nonce = bytes.substr(at + 19, bytes.find("\r\n", at) - at - 19);
        }
        if (!send_whole(gateway, bytes)) break;
      }
      if (p[1].revents) {
        const ssize_t n = ::recv(gateway, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        std::string bytes(chunk, static_cast<std::size_t>(n));
        if (!nonce.empty()) {
          replace_all(bytes, mcp_health_proof(token_, nonce, gateway_), mcp_health_proof(token_, nonce, port_));
        }
        if (!send_whole(caller, bytes)) break;
      }
    }
    ::close(gateway);
  }

  std::uint16_t gateway_;
  std::string token_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Next> next_ = Next::forward;
  std::atomic<std::size_t> connections_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool forwarding_ = false;
  std::string seen_;
};

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A link and the strand it is called on, as the bridge holds them.
struct LinkOnStrand {
  explicit LinkOnStrand(Runtime& rt) : strand(boost::asio::make_strand(rt.executor())) {}
  ~LinkOnStrand() {
    boost::asio::co_spawn(strand, [this]() -> boost::asio::awaitable<void> { link.drop(); co_return; },
                          boost::asio::use_future).wait();
  }
  std::expected<GatewayReply, GatewayCallError> call(std::uint16_t port, const std::string& token,
                                                     const std::optional<GatewayPost>& post) {
    // The call's arguments live until it ends.
    const std::optional<std::string> held_token = token;
    const GatewayCallLimits limits{.proof_timeout = 20s};
    auto done = boost::asio::co_spawn(strand, link.call(port, held_token, post, limits), boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
      return std::unexpected(GatewayCallError{GatewayCallFailure::failed, "the call did not end", false});
    }
    return done.get();
  }
  boost::asio::strand<boost::asio::any_io_executor> strand;
  GatewayLink link;
};

GatewayPost numbered_line(int id) {
  return {R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})", {}, true};
}

// The bridge's lines go over the connection where the gateway proved itself, one proof for
// all of them, and each line's answer is its own.
TEST_F(GatewayCall, LinesReuseTheProvenConnection) {
  GatewayRelay relay(port_, token_);
  LinkOnStrand link(*runtime_);
  ASSERT_TRUE(link.call(relay.port(), token_, std::nullopt));
  for (int id = 1; id <= 4; ++id) {
    const auto reply = link.call(relay.port(), token_, numbered_line(id));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(json::parse(reply->body).at("id"), id);
  }
  EXPECT_EQ(relay.connections(), 1u);
  const std::string seen = relay.seen();
  EXPECT_EQ(count(seen, "GET /healthz"), 1u) << seen;
  EXPECT_EQ(count(seen, "POST /mcp"), 4u) << seen;
}

// Once the kept connection is gone, the next one is proven before anything goes over it:
// whoever answers there without the proof gets neither the token nor the line nor a PIN.
TEST_F(GatewayCall, ANewConnectionIsProvenBeforeTheTokenGoesOverIt) {
  GatewayRelay relay(port_, token_);
  LinkOnStrand link(*runtime_);
  ASSERT_TRUE(link.call(relay.port(), token_, numbered_line(1)));
  ASSERT_EQ(relay.connections(), 1u);
  // The relay drops the kept connection and another listener answers the next one.
  relay.set(GatewayRelay::Next::impostor);
  relay.forget();
  const auto reply = link.call(relay.port(), token_, line_with_pin());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, GatewayCallFailure::unproven) << reply.error().message;
  const std::string seen = relay.seen();
  EXPECT_NE(seen.find("GET /healthz"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token_), std::string::npos);
  EXPECT_EQ(seen.find("secret-line"), std::string::npos);
  EXPECT_EQ(seen.find(kOneTimePinHeader), std::string::npos);
  EXPECT_EQ(pins_->take("host-b"), std::nullopt);
}

// A kept connection that ends under the next line, before any answer, is replaced by a
// proven one and the line goes there once.
TEST_F(GatewayCall, ALineOnAConnectionThatEndedGoesOnANewProvenOne) {
  GatewayRelay relay(port_, token_);
  LinkOnStrand link(*runtime_);
  ASSERT_TRUE(link.call(relay.port(), token_, numbered_line(1)));
  relay.set(GatewayRelay::Next::drop_next_request);
  const auto reply = link.call(relay.port(), token_, numbered_line(2));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::parse(reply->body).at("id"), 2);
  EXPECT_EQ(relay.connections(), 2u);
  const std::string seen = relay.seen();
  EXPECT_EQ(count(seen, "GET /healthz"), 2u) << seen;
  EXPECT_EQ(count(seen, R"("id":2)"), 1u) << seen;
}

// A line that may change something goes over a connection proven for it, not the kept one
// (which the gateway may have let go just then); when the gateway ends under it there, it
// may have taken it (a program that ends under a call looks just like this), so it is not
// sent again.
TEST_F(GatewayCall, ALineThatMayChangeSomethingIsNeverSentTwice) {
  GatewayRelay relay(port_, token_);
  LinkOnStrand link(*runtime_);
  const GatewayPost changing{
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tavo_exec_command","arguments":{}}})", {}};
  ASSERT_TRUE(link.call(relay.port(), token_, numbered_line(1)));
  ASSERT_TRUE(link.call(relay.port(), token_, changing));
  EXPECT_EQ(relay.connections(), 2u);
  EXPECT_EQ(count(relay.seen(), "GET /healthz"), 2u);
  // The next resendable line keeps to the connection the changing one was proven on.
  ASSERT_TRUE(link.call(relay.port(), token_, numbered_line(3)));
  EXPECT_EQ(relay.connections(), 2u);

  relay.set(GatewayRelay::Next::drop_next_request);
  relay.forget();
  const auto reply = link.call(relay.port(), token_, changing);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, GatewayCallFailure::ended) << reply.error().message;
  // The relay dropped the one copy it got (it keeps no dropped bytes); none came again.
  EXPECT_EQ(relay.connections(), 3u);
  EXPECT_EQ(count(relay.seen(), "GET /healthz"), 1u);
  EXPECT_EQ(count(relay.seen(), "tavo_exec_command"), 0u);
  // The link carries on: the next line goes over a new proven connection.
  const auto next = link.call(relay.port(), token_, numbered_line(4));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(json::parse(next->body).at("id"), 4);
  EXPECT_EQ(relay.connections(), 4u);
  EXPECT_EQ(count(relay.seen(), "tavo_exec_command"), 0u);
}

TEST_F(GatewayCall, AListenerThatCannotProveItselfLearnsNothing) {
  struct Case {
    PortImpostor::Mode mode;
    const char* name;
    bool another_gateway;
  };
  const Case cases[] = {
      {PortImpostor::Mode::forged_proof, "a forged proof in our service's answer", true},
      {PortImpostor::Mode::no_proof, "a made-up result and no proof", false},
      {PortImpostor::Mode::unauthorized, "401", false},
      {PortImpostor::Mode::closes, "closes at once", false},
      {PortImpostor::Mode::garbage, "another protocol", false},
      {PortImpostor::Mode::silent, "never answers", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortImpostor impostor(c.mode);
    GatewayCallLimits limits{.proof_timeout = c.mode == PortImpostor::Mode::silent ? 300ms : 20s};
    const auto reply = call_gateway(*runtime_, impostor.port(), token_, line_with_pin(), limits);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, GatewayCallFailure::unproven) << reply.error().message;
    EXPECT_EQ(reply.error().another_gateway, c.another_gateway);
    const std::string seen = impostor.seen();
    EXPECT_NE(seen.find("GET /healthz HTTP/1.1"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(token_), std::string::npos);
    EXPECT_EQ(seen.find("secret-line"), std::string::npos);
    EXPECT_EQ(seen.find(kOneTimePinHeader), std::string::npos);
    EXPECT_EQ(seen.find("Authorization"), std::string::npos);
  }
}

TEST_F(GatewayCall, NoListenerIsUnreachable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof where;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size), 0);
  const std::uint16_t closed = ntohs(where.sin_port);  // bound, never listening
  const auto reply = call_gateway(*runtime_, closed, token_, line_with_pin());
  ::close(fd);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, GatewayCallFailure::unreachable);
}

TEST_F(GatewayCall, AnAnswerOverItsBoundFailsAfterTheProof) {
  const auto reply = call_gateway(*runtime_, port_, token_, GatewayPost{std::string(kSecretLine), {}},
                          {.proof_timeout = 20s, .max_reply_body = 8});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, GatewayCallFailure::failed);
  EXPECT_EQ(reply.error().message, "reply body over 8 bytes");
}

}  // namespace
}  // namespace tavo::app::mcp

// The controller's punch-hole request: the cooldown table on an injected clock, and the
// request itself against the test cloud's signalling service, where a mesh agent that
// hosts nothing holds the target's session (it answers no offer) and the test, playing the
// host, pushes the answers onto the controller's connection; against a signalling endpoint
// that closes once asked; and through a broker that answers or stays silent.
#include "remote/cloud/punch_request.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "remote/cloud/punch_test_support.hpp"
#include "remote/ws/connection.hpp"
#include "remote/ws/server_upgrade.hpp"
#include "support/test_peer_role.hpp"

namespace tavo::remote::cloud::punch_request_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_test::eventually;
using punch_test::kAwayHost;
using punch_test::kController;
using punch_test::kQuietHost;
using punch_test::ready;
using Addrs = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// ---- the cooldown table ----------------------------------------------------------------

const Addrs kAnswer{"udp://8.8.8.8:40000"};

class PunchCooldownTest : public ::testing::Test {
 protected:
  PunchCooldowns table_;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(PunchCooldownTest, ABlankTargetIsNeverAsked) {
  EXPECT_EQ(table_.try_acquire("   ", 1, t0_), Addrs{});
  EXPECT_EQ(table_.try_acquire("", 1, t0_), Addrs{});
}

TEST_F(PunchCooldownTest, OneTargetIsAskedOnceEveryEightSecondsOnOneNetwork) {
  ASSERT_EQ(table_.try_acquire("node-a", 1, t0_), std::nullopt);
  // Still waiting for the first answer: nothing to hand on, and no second request.
  EXPECT_EQ(table_.try_acquire(" node-a ", 1, t0_ + 3s), Addrs{});
  table_.record("node-a\t", 1, kAnswer);
  EXPECT_EQ(table_.try_acquire("node-a", 1, t0_ + 3s), kAnswer);
  EXPECT_EQ(table_.try_acquire("node-a", 1, t0_ + 8s - 1ms), kAnswer);
  // The window is not refreshed by the attempts inside it.
  EXPECT_EQ(table_.try_acquire("node-a", 1, t0_ + 8s), std::nullopt);
  EXPECT_EQ(table_.try_acquire("node-a", 1, t0_ + 9s), Addrs{});
}

TEST_F(PunchCooldownTest, AnotherNetworkAsksAgainAndALateAnswerOfTheOldOneIsDropped) {
  ASSERT_EQ(table_.try_acquire("node-b", 1, t0_), std::nullopt);
  EXPECT_EQ(table_.try_acquire("node-b", 2, t0_ + 3s), std::nullopt);
  table_.record("node-b", 1, kAnswer);
  EXPECT_EQ(table_.try_acquire("node-b", 2, t0_ + 4s), Addrs{});
  table_.record("node-b", 2, kAnswer);
  EXPECT_EQ(table_.try_acquire("node-b", 2, t0_ + 4s), kAnswer);
}

TEST_F(PunchCooldownTest, AnAnswerNeverMakesAnEntry) {
  table_.record("node-c", 1, kAnswer);
  EXPECT_EQ(table_.try_acquire("node-c", 1, t0_), std::nullopt);
  table_.clear();
  table_.record("node-c", 1, kAnswer);
  EXPECT_EQ(table_.try_acquire("node-c", 1, t0_), std::nullopt);
}

TEST_F(PunchCooldownTest, AdmittingPrunesEntriesOfAMinuteOnlyAboveOneHundredTwentySeven) {
  struct Case {
    std::size_t entries;  // in the table when the newcomer is admitted
    bool old_pruned;
  };
  for (const Case c : {Case{128, true}, Case{127, false}}) {
    SCOPED_TRACE(c.entries);
    table_.clear();
    // One entry 59 s old when the newcomer comes, the others 60 s.
    for (std::size_t i = 0; i + 1 < c.entries; ++i) {
      const std::string id = "old-" + std::to_string(i);
      ASSERT_EQ(table_.try_acquire(id, 1, t0_), std::nullopt);
      table_.record(id, 1, kAnswer);
    }
    ASSERT_EQ(table_.try_acquire("young", 1, t0_ + 1s), std::nullopt);
    table_.record("young", 1, kAnswer);
    ASSERT_EQ(table_.try_acquire("newcomer", 1, t0_ + 60s), std::nullopt);
    // Looked at from a moment where every entry would still serve: what is left serves.
    EXPECT_EQ(table_.try_acquire("young", 1, t0_ + 3s), kAnswer);
    const auto old = table_.try_acquire("old-0", 1, t0_ + 3s);
    EXPECT_EQ(old, c.old_pruned ? std::nullopt : std::optional(kAnswer));
  }
}

// ---- the request ---------------------------------------------------------------------

// The own connection waits long enough for the test to answer in the host's place.
constexpr PunchRequestTimings kPatient{.broker_reply = 450ms, .own_connection_answer = 20s};
// Refused by the host's candidate checks (a port below 1024): the host punches nowhere.
const Addrs kControllerAddrs{"udp://127.0.0.1:9"};

// Takes one connection to "/v1/signal", reads until the punch request came and ends the
// stream without a word.
class ClosingSignalEndpoint {
 public:
  explicit ClosingSignalEndpoint(Runtime& rt) : state_(std::make_shared<State>(rt.executor())) { rt.spawn(serve(state_)); }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }
  int connections() const { return state_->connections.load(); }

 private:
  // Shared with the serving task, which may outlive the test's handle.
  struct State {
    explicit State(const asio::any_io_executor& ex)
        : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    asio::ip::tcp::acceptor acceptor;
    std::atomic<int> connections{0};
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> state) {
    auto [error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    ++state->connections;
    auto up = co_await ws::accept_ws_upgrade(std::move(socket), tavo::test::test_peer_role());
    if (!up) co_return;
    ws::WsConnection conn(std::move(up->stream), false, {}, up->leftover);
    for (int i = 0; i < 4; ++i) {
      auto frame = co_await with_timeout(conn.read_frame(), 10s, net::IoError{net::IoErrorKind::timed_out, "idle"});
      if (!frame || frame->payload.find("punch_hole_request") != std::string::npos) break;
    }
    (void)co_await conn.stream().shutdown();
  }

  std::shared_ptr<State> state_;
};

class PunchRequestTest : public punch_test::PunchCloudTest {
 protected:
  /// The request on a runtime thread, while the test plays the host.
  std::future<Result<Addrs>> ask(std::string target, PunchRequestTimings timings = kPatient,
                                 std::optional<CloudClient> client = std::nullopt) {
    return std::async(std::launch::async, [this, target = std::move(target), timings, client = std::move(client)] {
      const CloudClient& c = client ? *client : *client_;
      return rt_->block_on(
          request_punch_hole_addrs(*caches_, c, controller_token_, kController, target, kControllerAddrs, timings));
    });
  }
};

TEST_F(PunchRequestTest, TakesTheAnswerToItsSessionAndPassesOverOthers) {
  auto asked = ask("  host-quiet ");
  const auto request = requested(1);
  EXPECT_EQ(request.target_device_id, kQuietHost);
  EXPECT_EQ(request.controller_addrs, kControllerAddrs);
  ASSERT_EQ(request.session_id.size(), 36U);
  // Answers of another session, or addressed to another controller, are not this one's.
  const Addrs mine{"udp://8.8.4.4:41000", "8.8.4.4:41001"};
  ASSERT_TRUE(cloud_.push_signal(kController, ready(kController, "another-session", {"udp://1.1.1.1:5000"})));
  ASSERT_TRUE(cloud_.push_signal(kController, ready("ctl-other", request.session_id, {"udp://1.1.1.2:5000"})));
  ASSERT_TRUE(cloud_.push_signal(kController, ready(kController, request.session_id, mine)));
  EXPECT_EQ(asked.get(), Result<Addrs>(mine));

  // The answer serves the next attempt without a second request.
  EXPECT_EQ(ask(kQuietHost).get(), Result<Addrs>(mine));
  EXPECT_EQ(requests_sent(), 1U);
}

TEST_F(PunchRequestTest, TheCloudsErrorEndsTheRequestAndIsNotRecorded) {
  EXPECT_EQ(ask(kAwayHost).get(), Result<Addrs>(fail("target device is not connected")));
  // Inside the window the next attempt gets the empty list of the admission, unasked.
  EXPECT_EQ(ask(kAwayHost).get(), Result<Addrs>(Addrs{}));
  EXPECT_EQ(requests_sent(), 1U);
}

TEST_F(PunchRequestTest, AnEndedStreamGivesAnEmptyListAndTheNextAttemptWaits) {
  ClosingSignalEndpoint endpoint(*rt_);
  auto closing = CloudClient::create(&caches_->http_clients, endpoint.base_url());
  ASSERT_TRUE(closing) << closing.error();
  EXPECT_EQ(ask("host-behind-closer", kPatient, *closing).get(), Result<Addrs>(Addrs{}));
  EXPECT_EQ(ask("host-behind-closer", kPatient, *closing).get(), Result<Addrs>(Addrs{}));
  EXPECT_EQ(endpoint.connections(), 1);
}

TEST_F(PunchRequestTest, ItsOwnConnectionIsRefusedToAPlainCloudElsewhere) {
  auto plain = CloudClient::create(&caches_->http_clients, "http://cloud.example.invalid");
  ASSERT_TRUE(plain) << plain.error();
  const auto got = ask(kQuietHost, kPatient, *plain).get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("signal connect failed: CLOUD_URL_INSECURE: ")) << got.error();
}

TEST_F(PunchRequestTest, ABrokersAnswerIsTakenWithoutAConnectionOfItsOwn) {
  struct Case {
    std::string target;
    Result<Addrs> reply;
  };
  const Case cases[] = {
      {"host-brokered", Addrs{"udp://9.9.9.9:7000"}},
      {"host-busy", fail(std::string(kSignalBusy))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto queue = register_broker(cloud_.plain_base_url() + "/");
    auto asked = ask(" " + c.target);
    std::optional<SignalBrokerCmd> cmd;
    ASSERT_TRUE(eventually([&] { return (cmd = queue->try_pop()).has_value(); }));
    auto* punch = std::get_if<SignalBrokerCmd::PunchHole>(&cmd->command);
    ASSERT_NE(punch, nullptr);
    EXPECT_EQ(punch->target_device_id, c.target);
    EXPECT_EQ(punch->controller_addrs, kControllerAddrs);
    EXPECT_EQ(punch->session_id.size(), 36U);
    ASSERT_TRUE(punch->reply);
    punch->reply->send(c.reply);
    EXPECT_EQ(asked.get(), c.reply);
  }
  EXPECT_FALSE(cloud_.signal_record(kController).connected);
  EXPECT_EQ(requests_sent(), 0U);
}

TEST_F(PunchRequestTest, ASilentBrokerIsFollowedByTheOwnConnection) {
  auto queue = register_broker(cloud_.plain_base_url());
  PunchRequestTimings timings = kPatient;
  timings.broker_reply = 100ms;
  auto asked = ask(kQuietHost, timings);
  // The agent took the command and keeps its reply open without answering.
  std::optional<SignalBrokerCmd> cmd;
  ASSERT_TRUE(eventually([&] { return (cmd = queue->try_pop()).has_value(); }));
  const auto& brokered = std::get<SignalBrokerCmd::PunchHole>(cmd->command);
  const auto request = requested(1);
  EXPECT_EQ(request.session_id, brokered.session_id);
  const Addrs answer{"udp://8.8.8.8:42000"};
  ASSERT_TRUE(cloud_.push_signal(kController, ready(kController, request.session_id, answer)));
  EXPECT_EQ(asked.get(), Result<Addrs>(answer));
}

}  // namespace
}  // namespace tavo::remote::cloud::punch_request_test

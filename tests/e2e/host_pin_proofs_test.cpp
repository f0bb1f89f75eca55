// The ways controllers prove a PIN, against the local host program: a PIN set with
// decomposed accents is proven by a controller that binds it exactly as typed (as older
// controllers do) and by one that binds its NFC form (as this one does); a wrong proof is
// refused and counted once, so the brute-force lock comes at the fifth, not before.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <functional>
#include <future>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "support/agent_host_process.hpp"
#include "support/scripted_client_controller.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

// "e" with a combining acute accent, Hangul as its jamo: what some keyboards give.
constexpr std::string_view kDecomposedPin = "Cafe\u0301-\u1112\u1161\u11ab-42";

using Proof = std::function<std::string(const e2ee::TranscriptId&)>;

/// The proof of an older controller: HMAC-SHA-256 over the PIN's bytes exactly as typed.
Proof as_typed(std::string typed) {
  return [typed](const e2ee::TranscriptId& t) { return hex_encode(hmac_sha256(t, byte_view(typed))); };
}
/// The proof this program's controller sends.
Proof of_this_version(std::string typed) {
  return [typed](const e2ee::TranscriptId& t) { return e2ee::compute_pin_channel_binding(t, typed); };
}

class HostPinProofs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "pin-proofs");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
    host_ = HostProcess::start(dir_.path() / "host", {"--pin", std::string(kDecomposedPin), "--no-approval"});
    ASSERT_TRUE(host_) << "the host program did not start";
    url_ = host_->url();
  }
  void TearDown() override {
    if (host_) EXPECT_TRUE(host_->stop());
  }

  /// One connection's hello with `proof`: "welcome", or the code of the host's refusal.
  std::string attempt(const Proof& proof) {
    auto done = asio::co_spawn(
        asio::make_strand(rt_->executor()),
        [&]() -> asio::awaitable<std::string> {
          auto c = co_await ScriptedController::open_e2ee(url_);
          if (!c) co_return "no session";
          HelloOptions o;
          o.binding = proof(c->transcript());
          o.interactive = false;
          if (!co_await c->send_request(c->hello(o))) co_return "hello not sent";
          HostSaid said = co_await c->next_event();
          if (said.as<msg::evt::Welcome>()) co_return "welcome";
          if (auto* refused = said.as<msg::evt::Error>()) co_return refused->code;
          co_return "no answer: " + said.text;
        },
        asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) return "no answer in 30 s";
    return done.get();
  }

  /// The number of lines of the host's security audit log that record `event`.
  std::size_t audited(std::string_view event) const {
    std::ifstream log(dir_.path() / "host" / "security_audit.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos ? 1 : 0;
    return n;
  }

  TempDir dir_{"tavo-pin-proofs"};
  std::unique_ptr<Runtime> rt_;
  std::optional<HostProcess> host_;
  std::string url_;
};

TEST_F(HostPinProofs, APinSetDecomposedIsProvenAsTypedOrInNfcAndAWrongOneCountsOnce) {
  EXPECT_EQ(attempt(as_typed(std::string(kDecomposedPin))), "welcome") << "an older controller, PIN typed as set";
  EXPECT_EQ(attempt(of_this_version(std::string(kDecomposedPin))), "welcome");
  EXPECT_EQ(attempt(of_this_version("Caf\u00e9-\ud55c-42")), "welcome") << "typed composed";

  // Another accent, one proof per connection: refused four times, locked at the fifth.
  const Proof wrong = as_typed("Cafe\u0300-\u1112\u1161\u11ab-42");
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(attempt(wrong), "invalid_pin_or_token") << "failure " << n;
  EXPECT_EQ(attempt(wrong), "rate_limited") << "failure 5";
  EXPECT_EQ(audited("auth_pin_failed"), 5u);
  EXPECT_EQ(audited("auth_pin_verified"), 3u);
}

}  // namespace
}  // namespace tavo::test

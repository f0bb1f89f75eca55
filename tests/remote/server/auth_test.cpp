// The authentication steps on their own, for what a wire cannot carry (no E2EE channel at
// all) and for the lease rules, with a fake backend and a real clock-free session state.

#include "remote/server/auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/time.hpp"
#include "remote/e2ee/binding.hpp"
#include "support/host_fake_backend.hpp"
#include "support/host_signed_lease.hpp"

namespace tavo::remote::server {
namespace {

namespace evt = proto::messages::evt;
namespace req = proto::messages::req;

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<test::FakeHostBackend>();
    backend_->identity.host_id = "host-auth-unit";
    s_.session_id = "trps_unit";
    s_.services = backend_;
    s_.guard = backend_->auth_guard();
    s_.options = std::make_shared<const HostServerOptions>();
    s_.admission = AdmissionControl::create(PreAuthLimits{});
    s_.waker = Waker::create(boost::asio::make_strand(io_));
    s_.peer_ip = boost::asio::ip::make_address("192.168.1.9");
    s_.lan_peer = true;
    s_.transcript_id.emplace();
    s_.transcript_id->fill(0x42);
  }

  req::Hello signed_hello() {
    req::Hello h;
    h.client_id = "phone-1";
    h.client_name = "Phone";
    h.client_platform = "iOS";
    h.controller_pubkey_hex = id_.pubkey_hex();
    h.controller_transcript_sig_hex = *id_.sign_transcript(*s_.transcript_id, h.client_id);
    return h;
  }

  static const evt::Error* error_of(const RequestOutcome& o) {
    return o.replies.empty() ? nullptr : std::get_if<evt::Error>(&o.replies.front());
  }

  boost::asio::io_context io_;
  std::shared_ptr<test::FakeHostBackend> backend_;
  HostSessionState s_;
  e2ee::ControllerIdentityKeypair id_ = *e2ee::ControllerIdentityKeypair::generate_ephemeral();
};

TEST_F(Auth, WithoutAnE2eeChannelNothingIsLookedAt) {
  s_.transcript_id.reset();
  const auto hello = handle_hello(s_, signed_hello());
  ASSERT_TRUE(error_of(hello));
  EXPECT_EQ(error_of(hello)->code, "e2ee_required");
  EXPECT_EQ(error_of(hello)->message, "TRP Hello requires an established X25519 end-to-end encrypted channel");
  EXPECT_TRUE(hello.close_after);
  const auto submit = handle_submit_auth(s_, req::SubmitAuth{"x", std::nullopt});
  ASSERT_TRUE(error_of(submit));
  EXPECT_EQ(error_of(submit)->message, "SubmitAuth requires an established E2EE session");
  EXPECT_TRUE(submit.close_after);
  // The gate of every other request on an admitted session without E2EE.
  s_.authenticated = true;
  const auto gated = request_gate(s_);
  ASSERT_TRUE(gated);
  EXPECT_EQ(std::get<evt::Error>(gated->replies.front()).code, "e2ee_required");
  EXPECT_TRUE(gated->close_after);
}

TEST_F(Auth, AdmissionKeepsANormalisedNameAndEnrolsOnlyWhenAsked) {
  backend_->requires_verification = false;
  struct Case {
    std::string name;
    std::optional<bool> trust;
    std::string kept;
    bool enrolled;
  } cases[] = {
      {"  " + std::string(100, 'n') + " ", true, std::string(64, 'n'), true},
      {"   ", std::nullopt, "TaVo Controller", false},  // absent: not remembered
      {"名前", false, "名前", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    backend_->enrolled.clear();
    auto h = signed_hello();
    h.client_name = c.name;
    h.client_platform = " iOS ";
    h.trust_this_device = c.trust;
    const auto out = handle_hello(s_, h);
    ASSERT_EQ(out.replies.size(), 1u);
    const auto* w = std::get_if<evt::Welcome>(&out.replies.front());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->trusted_device_enrolled, c.enrolled);
    EXPECT_EQ(w->reconnect_ticket.has_value(), c.trust.value_or(false));
    EXPECT_EQ(s_.client_name, c.kept);
    EXPECT_EQ(s_.client_platform, "ios");
    EXPECT_EQ(s_.controller_key, id_.pubkey_hex());
    EXPECT_EQ(backend_->enrolled.size(), c.enrolled ? 1u : 0u);
  }
}

TEST_F(Auth, ALeaseAdmitsTheSameAccountOnlyWhenItNamesTheSigningKey) {
  const test::TestAuthority authority;
  const std::uint64_t now = static_cast<std::uint64_t>(now_epoch_ms());
  backend_->authority_key = authority.pubkey_hex();
  backend_->pin = "1234";  // otherwise the controller waits for a PIN
  struct Case {
    const char* what;
    std::string lease_user;
    bool lease_names_key;
    std::optional<std::string> claimed_user;
    std::string bound;
    bool sign_hello;
    bool admitted;
  } cases[] = {
      {"same account", "user-a", true, "user-a", "user-a", true, true},
      {"no claim, same account", "user-a", true, std::nullopt, "user-a", true, true},
      {"lease of another device", "user-a", false, "user-a", "user-a", true, false},
      {"unsigned hello", "user-a", true, "user-a", "user-a", false, false},
      {"claims another account", "user-a", true, "user-b", "user-a", true, false},
      {"host bound elsewhere", "user-a", true, "user-a", "user-b", true, false},
      {"private account host", "private:user-a", true, "private:user-a", "private:user-a", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->bound_account = c.bound;
    auto h = signed_hello();
    if (!c.sign_hello) h.controller_transcript_sig_hex.reset();
    h.account_user_id = c.claimed_user;
    h.account_lease = authority.lease(c.lease_user, c.lease_names_key ? id_.pubkey_hex() : std::string(64, 'c'),
                                      now - 1000, now + 60'000);
    h.interactive_auth = true;
    const auto out = handle_hello(s_, h);
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_EQ(std::holds_alternative<evt::Welcome>(out.replies.front()), c.admitted);
    EXPECT_EQ(s_.authenticated, c.admitted);
    s_.authenticated = false;
    s_.pending_auth.reset();
  }
}

TEST_F(Auth, TheApprovalOriginNamesTheRelayKind) {
  backend_->manual_approval = true;
  struct Case {
    PeerAddress peer;
    bool self_hosted;
    std::optional<std::string> account;
    std::string origin;
  } cases[] = {
      {boost::asio::ip::make_address("10.1.2.3"), false, std::nullopt, "10.1.2.3"},
      {std::nullopt, false, std::nullopt, "cloud-relay"},
      {std::nullopt, true, std::nullopt, "self-hosted-relay"},
      {std::nullopt, false, std::string("private:me"), "self-hosted-relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    s_.peer_ip = c.peer;
    s_.self_hosted_relay = c.self_hosted;
    auto h = signed_hello();
    h.controller_pubkey_hex.reset();  // no key: no fingerprint in the label
    h.account_user_id = c.account;
    const auto out = handle_hello(s_, h);
    EXPECT_TRUE(out.replies.empty());  // not interactive: nothing until the decision
    const auto ask = backend_->approval_asks.back();
    EXPECT_EQ(ask.origin, c.origin);
    EXPECT_EQ(ask.label, c.origin + " [E2EE #424242]");
    s_.pending_auth.reset();
  }
}

}  // namespace
}  // namespace tavo::remote::server

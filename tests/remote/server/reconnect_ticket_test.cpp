#include "remote/server/reconnect_ticket.hpp"

#include <gtest/gtest.h>

#include "remote/e2ee/binding.hpp"
#include "remote/server/welcome.hpp"
#include "support/host_fake_backend.hpp"

namespace tavo::remote::server {
namespace {

e2ee::TranscriptId transcript(std::uint8_t fill) {
  e2ee::TranscriptId t{};
  t.fill(fill);
  return t;
}

const std::string kKey = std::string(32, 'a') + std::string(32, 'b');
constexpr std::uint64_t kIssuedAt = 1'700'000'000;

std::string present(const std::string& ticket, const e2ee::TranscriptId& t) {
  return ticket + ":" + e2ee::compute_pin_channel_binding(t, ticket);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

TEST(ReconnectTicket, ValidThroughItsExpirySecondForThisHostKeyAndAccount) {
  const auto ticket = *issue_host_reconnect_ticket("host-1", std::nullopt, kKey, kIssuedAt);
  EXPECT_TRUE(ticket.starts_with(std::to_string(kIssuedAt + 86'400) + "."));
  EXPECT_EQ(ticket.size(), 10 + 1 + 64u);
  const auto t = transcript(7);
  const std::string p = present(ticket, t);
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> account;
    std::optional<std::string> key;
    std::optional<std::string> presentation;
    std::optional<e2ee::TranscriptId> channel;
    std::optional<std::uint64_t> now;
    bool ok;
  } cases[] = {
      {"as issued", "host-1", std::nullopt, kKey, p, t, kIssuedAt + 5, true},
      {"last second", "host-1", std::nullopt, kKey, p, t, kIssuedAt + 86'400, true},
      {"expired", "host-1", std::nullopt, kKey, p, t, kIssuedAt + 86'401, false},
      {"no clock", "host-1", std::nullopt, kKey, p, t, std::nullopt, false},
      {"other host", "host-2", std::nullopt, kKey, p, t, kIssuedAt, false},
      {"other key", "host-1", std::nullopt, std::string(64, 'c'), p, t, kIssuedAt, false},
      {"key in upper case", "host-1", std::nullopt, upper(kKey), p, t, kIssuedAt, true},
      {"mac in upper case", "host-1", std::nullopt, kKey, present(upper(ticket), t), t, kIssuedAt, true},
      {"with an account it lacked", "host-1", std::string("acct"), kKey, p, t, kIssuedAt, false},
      {"another channel", "host-1", std::nullopt, kKey, p, transcript(8), kIssuedAt, false},
      {"no channel", "host-1", std::nullopt, kKey, p, std::nullopt, kIssuedAt, false},
      {"no key", "host-1", std::nullopt, std::nullopt, p, t, kIssuedAt, false},
      {"63-digit key", "host-1", std::nullopt, kKey.substr(1), p, t, kIssuedAt, false},
      {"no presentation", "host-1", std::nullopt, kKey, std::nullopt, t, kIssuedAt, false},
      {"no colon", "host-1", std::nullopt, kKey, ticket, t, kIssuedAt, false},
      {"no full stop", "host-1", std::nullopt, kKey, present(std::to_string(kIssuedAt) + "x", t), t, kIssuedAt, false},
      {"negative expiry", "host-1", std::nullopt, kKey, present("-" + ticket, t), t, kIssuedAt, false},
      {"letters in expiry", "host-1", std::nullopt, kKey, present("1a" + ticket, t), t, kIssuedAt, false},
      {"overflowing expiry", "host-1", std::nullopt, kKey,
       present("99999999999999999999" + ticket.substr(ticket.find('.')), t), t, kIssuedAt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    EXPECT_EQ(verify_host_reconnect_ticket(c.host, opt(c.account), opt(c.key), opt(c.presentation), c.channel, c.now),
              c.ok);
  }
}

TEST(ReconnectTicket, AccountBindsAndANewEpochKillsEveryTicket) {
  const auto t = transcript(3);
  const auto with_account = *issue_host_reconnect_ticket("h", "user-1", kKey, kIssuedAt);
  EXPECT_TRUE(verify_host_reconnect_ticket("h", "user-1", kKey, present(with_account, t), t, kIssuedAt));
  EXPECT_FALSE(verify_host_reconnect_ticket("h", std::nullopt, kKey, present(with_account, t), t, kIssuedAt));
  EXPECT_FALSE(verify_host_reconnect_ticket("h", "user-2", kKey, present(with_account, t), t, kIssuedAt));

  advance_host_reconnect_epoch();
  EXPECT_FALSE(verify_host_reconnect_ticket("h", "user-1", kKey, present(with_account, t), t, kIssuedAt));
  const auto fresh = *issue_host_reconnect_ticket("h", "user-1", kKey, kIssuedAt);
  EXPECT_TRUE(verify_host_reconnect_ticket("h", "user-1", kKey, present(fresh, t), t, kIssuedAt));
}

TEST(ReconnectTicket, ExpirySaturatesAndAnUnreadableClockStillIssues) {
  const auto late = *issue_host_reconnect_ticket("h", std::nullopt, kKey, UINT64_MAX - 5);
  EXPECT_TRUE(late.starts_with(std::to_string(UINT64_MAX) + "."));
  const auto no_clock = *issue_host_reconnect_ticket("h", std::nullopt, kKey, std::nullopt);
  EXPECT_TRUE(no_clock.starts_with("86400."));
}

TEST(Welcome, WithoutAHostKeyAnEphemeralOneSignsTheTranscript) {
  auto backend = std::make_shared<test::FakeHostBackend>();
  backend->targets = {test::target_named("screen-1")};
  const auto t = transcript(9);
  WelcomeInputs in;
  in.transcript_id = &t;
  in.controller_key = kKey;
  in.issue_ticket = true;
  in.trusted_device_enrolled = true;
  const auto w = build_welcome_message(backend, in);
  EXPECT_EQ(w.host_id, "host-test-1");
  EXPECT_EQ(w.protocol_version, 1u);
  ASSERT_EQ(w.targets.size(), 1u);
  EXPECT_FALSE(w.udp_port);
  EXPECT_TRUE(w.trusted_device_enrolled);
  ASSERT_TRUE(w.host_identity_pubkey_hex && w.host_transcript_sig_hex && w.reconnect_ticket);
  EXPECT_TRUE(e2ee::verify_host_transcript_signature(*w.host_identity_pubkey_hex, t, *w.host_transcript_sig_hex));
  EXPECT_EQ(*w.host_identity_pubkey_hex, build_welcome_message(backend, in).host_identity_pubkey_hex);
  EXPECT_TRUE(verify_host_reconnect_ticket("host-test-1", std::nullopt, kKey, present(*w.reconnect_ticket, t), t,
                                           unix_now_secs()));
  in.issue_ticket = false;
  EXPECT_FALSE(build_welcome_message(backend, in).reconnect_ticket);
}

}  // namespace
}  // namespace tavo::remote::server

// The host's credentials: the dynamic token's forms, lifetime and grace, manual rotation,
// the static PIN, the order in which they are tried, and the proofs bound to a session.

#include <fstream>
#include <sstream>

#include "agent_host_fixture.hpp"
#include "app/agent_host/host_security_settings.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/server/reconnect_ticket.hpp"
#include "remote/vault/pin.hpp"

namespace tavo::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(AgentHostTest, TokenIsAcceptedInItsTypedForms) {
  ASSERT_TRUE(host().requires_pin()) << "a fresh host asks for a credential";
  const std::string code = *host().current_dynamic_token();
  ASSERT_EQ(code.size(), 8u);
  for (char c : code) EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(c), std::string_view::npos);
  struct Case {
    std::string typed;
    bool ok;
  };
  const Case cases[] = {
      {code, true},
      {lower(code), true},
      {code.substr(0, 4) + "-" + code.substr(4), true},
      {"  " + code.substr(0, 4) + " " + lower(code.substr(4)) + "\t", true},
      {code.substr(0, 7), false},
      {code + "A", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(host().verify_pin_or_token(c.typed), c.ok);
  }
}

TEST_F(AgentHostTest, TokenRotatesWhenLookedAtAfterItsLifetimeWithGrace) {
  const std::string first = *host().current_dynamic_token();
  advance(300'001);
  EXPECT_TRUE(host().verify_pin_or_token(first)) << "within the grace after the automatic rotation";
  const std::string second = *host().current_dynamic_token();
  EXPECT_NE(second, first);
  advance(15'000);
  EXPECT_TRUE(host().verify_pin_or_token(first)) << "grace ends 15,000 ms after the rotation, inclusive";
  advance(1);
  EXPECT_FALSE(host().verify_pin_or_token(first));
  EXPECT_TRUE(host().verify_pin_or_token(second));
  const auto view = host().status_view();
  ASSERT_TRUE(view.dynamic_token);
  EXPECT_EQ(*view.dynamic_token, second.substr(0, 4) + "-" + second.substr(4));
  EXPECT_EQ(view.dynamic_token_expires_at_ms, 1'700'000'000'000 + 300'001 + 300'000);
}

TEST_F(AgentHostTest, ManualRotationEndsTheOldCodeAtOnceAndVoidsTickets) {
  host().set_security_options(false, std::nullopt, std::nullopt);
  const std::uint64_t epoch = remote::server::host_reconnect_epoch();
  host().rotate_dynamic_token_now();
  EXPECT_GT(remote::server::host_reconnect_epoch(), epoch);
  const std::string fresh = *host().current_dynamic_token();
  EXPECT_TRUE(host().status_view().dynamic_token_enabled) << "manual rotation enables the token";
  host().rotate_dynamic_token_now();
  EXPECT_FALSE(host().verify_pin_or_token(fresh));
  EXPECT_TRUE(host().verify_pin_or_token(*host().current_dynamic_token()));
}

TEST_F(AgentHostTest, PinIsComparedExactlyAfterTrimmingAndTriedAfterTheToken) {
  host().set_security_pin("Tulip-42");
  struct Case {
    const char* typed;
    bool token_on;
    bool ok;
  };
  const Case cases[] = {
      {"Tulip-42", true, true},   {" Tulip-42 ", true, true},   {"tulip-42", true, false},
      {"Tulip42", true, false},   {"Tulip-42", false, true},    {"TULIP-42", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.token_on ? " token on" : " token off"));
    host().set_security_options(c.token_on, std::nullopt, std::nullopt);
    EXPECT_EQ(host().verify_pin_or_token(c.typed), c.ok);
    EXPECT_EQ(host().verify_terminal_lock_credential("primary", c.typed), c.ok);
  }
}

TEST_F(AgentHostTest, NoPinAndNoTokenRefusesEveryCredential) {
  host().set_security_options(false, std::nullopt, std::nullopt);
  EXPECT_FALSE(host().requires_pin());
  EXPECT_FALSE(host().has_credential_auth());
  EXPECT_FALSE(host().current_dynamic_token());
  for (const char* typed : {"", "0000", "anything"}) EXPECT_FALSE(host().verify_pin_or_token(typed)) << typed;
  const auto view = host().status_view();
  EXPECT_FALSE(view.dynamic_token);
  EXPECT_EQ(view.dynamic_token_expires_at_ms, 0u);
}

TEST_F(AgentHostTest, SessionBoundProofsOfPinAndToken) {
  remote::e2ee::TranscriptId transcript{};
  transcript.fill(0x5A);
  remote::e2ee::TranscriptId other{};
  other.fill(0x33);
  host().set_security_pin("8642");
  const std::string token = *host().current_dynamic_token();
  struct Case {
    const char* name;
    std::string proof;
    bool ok;
  };
  const Case cases[] = {
      {"token proof", remote::e2ee::compute_pin_channel_binding(transcript, token), true},
      {"PIN proof", remote::e2ee::compute_pin_channel_binding(transcript, "8642"), true},
      {"proof for another session", remote::e2ee::compute_pin_channel_binding(other, token), false},
      {"proof of a wrong PIN", remote::e2ee::compute_pin_channel_binding(transcript, "8643"), false},
      {"the PIN itself", "8642", false},
      {"blank", "  ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host().verify_pin_channel_bound(transcript, c.proof), c.ok);
  }
}

// A PIN is one PIN in whichever Unicode form it is typed or was set: composed ("é" as one
// character, as most keyboards give it) or decomposed ("e" and a combining accent, as others
// do), checked plain and as the controller's session-bound proof.
TEST_F(AgentHostTest, PinsAreComparedInOneUnicodeForm) {
  constexpr std::string_view kComposed = "Caf\u00e9-\ud55c";                        // é, 한
  constexpr std::string_view kDecomposed = "Cafe\u0301-\u1112\u1161\u11ab";         // e + U+0301, jamo
  remote::e2ee::TranscriptId transcript{};
  transcript.fill(0x6B);
  host().set_security_options(false, std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    std::string_view stored, typed;
    bool ok;
  };
  const Case cases[] = {
      {"set composed, typed decomposed", kComposed, kDecomposed, true},
      {"set decomposed, typed composed", kDecomposed, kComposed, true},
      {"set composed, typed composed", kComposed, kComposed, true},
      {"set decomposed, typed decomposed", kDecomposed, kDecomposed, true},
      {"another accent", kComposed, "Caf\u00e8-\ud55c", false},
      {"the accent left out", kComposed, "Cafe-\ud55c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host().set_security_pin(c.stored));
    EXPECT_EQ(host().verify_pin_or_token(c.typed), c.ok);
    EXPECT_EQ(host().verify_pin_channel_bound(transcript, remote::e2ee::compute_pin_channel_binding(transcript, c.typed)),
              c.ok);
  }
}

// The PIN is kept as it was set, sealed: a controller that proves it exactly as typed (as
// older ones do: HMAC over the typed bytes) is let in beside one that proves its NFC form,
// after a restart too. An older file keeps working: one with the PIN in the clear (as set)
// is sealed and proven either way; one sealed in NFC, by the version that kept only that
// form, takes the NFC proof (the form typed at setting is not known there).
TEST_F(AgentHostTest, APinKeptAsSetIsProvenAsTypedOrInNfcAfterARestart) {
  constexpr std::string_view kComposed = "Caf\u00e9-\ud55c-42";
  constexpr std::string_view kDecomposed = "Cafe\u0301-\u1112\u1161\u11ab-42";
  remote::e2ee::TranscriptId transcript{};
  transcript.fill(0x6C);
  const auto as_typed = [&](std::string_view typed) { return hex_encode(hmac_sha256(transcript, byte_view(typed))); };
  const auto in_nfc = [&](std::string_view typed) { return remote::e2ee::compute_pin_channel_binding(transcript, typed); };
  const auto file_text = [&] {
    std::ifstream in(settings_file(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  const auto restart_with = [&](std::optional<std::string> file) {
    host_.reset();
    if (file) {
      std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << *file;
    }
    host().set_security_options(false, std::nullopt, std::nullopt);
  };

  restart_with(std::nullopt);
  ASSERT_TRUE(host().set_security_pin(kDecomposed));
  restart_with(std::nullopt);
  EXPECT_TRUE(host().verify_pin_channel_bound(transcript, as_typed(kDecomposed)));
  EXPECT_TRUE(host().verify_pin_channel_bound(transcript, in_nfc(kDecomposed)));
  EXPECT_TRUE(host().verify_pin_or_token(kComposed));
  EXPECT_FALSE(host().verify_pin_channel_bound(transcript, as_typed("Cafe\u0300-\u1112\u1161\u11ab-42")));
  EXPECT_EQ(file_text().find("Cafe"), std::string::npos) << "the PIN as set is stored sealed";

  // Written before PINs were sealed: the PIN in the clear, as it was set.
  restart_with(R"({"security_pin": ")" + std::string(kDecomposed) + R"(", "dynamic_token_enabled": false})");
  EXPECT_TRUE(host().verify_pin_channel_bound(transcript, as_typed(kDecomposed)));
  EXPECT_TRUE(host().verify_pin_channel_bound(transcript, in_nfc(kDecomposed)));
  EXPECT_EQ(file_text().find("Cafe"), std::string::npos) << "sealed at once";

  // Written by the version that kept the PIN in NFC only.
  const auto sealed = remote::vault::seal_pin(data_dir(), kComposed);
  ASSERT_TRUE(sealed) << sealed.error();
  restart_with(R"({"security_pin": ")" + *sealed + R"(", "dynamic_token_enabled": false})");
  EXPECT_TRUE(host().verify_pin_channel_bound(transcript, in_nfc(kDecomposed)));
  EXPECT_TRUE(host().verify_pin_channel_bound(transcript, as_typed(kComposed)));
  EXPECT_TRUE(host().verify_pin_or_token(kDecomposed));
}

TEST_F(AgentHostTest, HostLockStateIsKnownAndUnlocked) {
  const auto s = host().query_host_lock_state("primary");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->user_logged_in);
  EXPECT_FALSE(s->screen_locked);
}

}  // namespace
}  // namespace tavo::test

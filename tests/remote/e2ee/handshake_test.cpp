/*
 * Runs the session key exchange between a controller and a host in one process and checks what
 * each side refuses. The controller's init frame goes to the host, whose reply goes back into
 * finish; both then hold matching keys and the same transcript id. Both frames are 34 bytes: the
 * marker 0x7E, a type (0x01 for init, 0x02 for reply) and a 32-byte public key. Malformed frames,
 * a reflected key and an all-zero key have to fail with fixed messages.
 */
#include "remote/e2ee/handshake.hpp"

#include <gtest/gtest.h>

#include "base/crypto_test_support.hpp"
#include "base/hex.hpp"

namespace tavo::remote::e2ee {
namespace {

using crypto_test::repeat;
using Bytes = std::vector<std::uint8_t>;

struct Session {
  E2eeSessionKeys controller;
  E2eeSessionKeys host;
};

// Failures are thrown, since the ASSERT macros can't be used in a function that returns a value;
// GoogleTest reports the exception as a failed test.
Session handshake() {
  auto client = E2eeClientHandshake::start();
  if (!client) throw std::runtime_error(client.error());
  auto accepted = accept_client_e2ee_init(client->init_frame());
  if (!accepted) throw std::runtime_error(accepted.error());
  auto keys = std::move(*client).finish(accepted->reply);
  if (!keys) throw std::runtime_error(keys.error());
  return {std::move(*keys), std::move(accepted->keys)};
}

TEST(E2eeHandshake, BothEndsAgreeAndSessionsDiffer) {
  auto a = handshake();
  EXPECT_EQ(a.controller.transcript_id, a.host.transcript_id);
  EXPECT_EQ(transcript_sas_code(a.controller.transcript_id),
            transcript_sas_code(a.host.transcript_id));
  // The controller seals with c2h and the host opens with its c2h; the other way for h2c.
  auto up = a.controller.c2h.seal(kRecordKindJson, crypto_test::ascii("hello"));
  auto down = a.host.h2c.seal(kRecordKindJson, crypto_test::ascii("welcome"));
  ASSERT_TRUE(up && down);
  EXPECT_TRUE(a.host.c2h.open(*up));
  EXPECT_TRUE(a.controller.h2c.open(*down));

  auto b = handshake();
  EXPECT_NE(a.controller.transcript_id, b.controller.transcript_id);
  const std::string sas = transcript_sas_code(b.controller.transcript_id);
  EXPECT_EQ(sas.size(), 6u);
  EXPECT_EQ(sas.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sas;
}

TEST(E2eeHandshake, ControllerRefusesMalformedAndReflectedReplies) {
  // The size must be at least 2, as the marker and type are written without a check; the empty row
  // uses {} instead.
  auto frame = [](std::uint8_t type, std::size_t size) {
    Bytes f(size, 0x09);
    f[0] = 0x7E;
    f[1] = type;
    return f;
  };
  // A fixed private key makes the controller's public key known before it starts, so a reply can
  // carry that very key back.
  const auto fixed_private = repeat(0x42, 32);
  const auto own = X25519Ephemeral::from_private_key(fixed_private).value().public_key();
  Bytes reflected = frame(0x02, 34);
  std::copy(own.begin(), own.end(), reflected.begin() + 2);
  Bytes wrong_marker = frame(0x02, 34);
  wrong_marker[0] = 0x7F;
  // An all-zero key passes the frame checks but makes the X25519 shared secret all zero, so the
  // refusal comes from the key agreement.
  Bytes low_order = frame(0x02, 34);
  std::fill(low_order.begin() + 2, low_order.end(), 0);
  struct Case {
    const char* name;
    Bytes reply;
    std::string_view error;
  };
  const Case cases[] = {
      {"33 bytes", frame(0x02, 33), "invalid E2EE host handshake response"},
      {"35 bytes", frame(0x02, 35), "invalid E2EE host handshake response"},
      {"init type", frame(0x01, 34), "invalid E2EE host handshake response"},
      {"wrong marker", wrong_marker, "invalid E2EE host handshake response"},
      {"empty", {}, "invalid E2EE host handshake response"},
      {"own key echoed", reflected, "E2EE key reflection detected (client_pub == host_pub)"},
      {"low-order key", low_order, "X25519 key agreement failed (invalid peer public key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = E2eeClientHandshake::start_with_key(
        X25519Ephemeral::from_private_key(fixed_private).value());
    auto keys = std::move(client).finish(c.reply);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.error);
  }
}

TEST(E2eeHandshake, HostRefusesAnythingButAnInitFrame) {
  Bytes good(34, 0x09);
  good[0] = 0x7E;
  good[1] = 0x01;
  EXPECT_TRUE(is_client_e2ee_init_frame(good));
  auto reply_type = good;
  reply_type[1] = 0x02;
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  for (const auto& bad : {reply_type, longer, shorter, Bytes{}}) {
    EXPECT_FALSE(is_client_e2ee_init_frame(bad));
    auto r = accept_client_e2ee_init(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid E2EE client init frame");
  }
  // Marker, type and length are right here, so this gets as far as the key agreement and fails
  // with another message.
  Bytes low_order(34, 0);
  low_order[0] = 0x7E;
  low_order[1] = 0x01;
  auto r = accept_client_e2ee_init(low_order);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "X25519 host key agreement failed");
}

TEST(E2eeHandshake, KeyScheduleRefusesReflection) {
  const auto key = repeat(0x11, 32);
  const auto secret = repeat(0x22, 32);
  // Equal client and host keys are refused here too, without a handshake around the call. The
  // spans only borrow key, which outlives the call.
  auto r = derive_directional_keys(secret, std::span<const std::uint8_t, 32>(key.data(), 32),
                                   std::span<const std::uint8_t, 32>(key.data(), 32));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "E2EE key reflection detected (client_pub == host_pub)");
}

TEST(E2eeHandshake, ConstantTimeFrameCompare) {
  HandshakeFrame expected{};
  expected.fill(0x5A);
  Bytes same(expected.begin(), expected.end());
  // Only the lowest bit of the last byte differs (0x5A becomes 0x5B), so a comparison that stops
  // short of the end would be caught. Results are checked here, not timing.
  Bytes last_differs = same;
  last_differs.back() ^= 1;
  EXPECT_TRUE(constant_time_eq_34(same, expected));
  EXPECT_FALSE(constant_time_eq_34(last_differs, expected));
  EXPECT_FALSE(constant_time_eq_34(Bytes(same.begin(), same.end() - 1), expected));
  EXPECT_FALSE(constant_time_eq_34({}, expected));
}

}  // namespace
}  // namespace tavo::remote::e2ee

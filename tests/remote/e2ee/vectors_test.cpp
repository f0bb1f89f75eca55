// Byte-exact vectors of the session cryptography for fixed inputs (the X25519 keys of RFC
// 7748 section 6.1, the Ed25519 key of RFC 8032 test 1, a fixed client id). The table is
// checked twice: against our implementation, and against vectors.py, an independent
// computation with python3-cryptography.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/crypto.hpp"
#include "base/crypto_test_support.hpp"
#include "base/hex.hpp"
#include "remote/e2ee/at_rest.hpp"
#include "remote/e2ee/binding.hpp"
#include "remote/e2ee/handshake.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "support/python_vectors.hpp"

namespace tavo::remote::e2ee {
namespace {

using crypto_test::unhex;

// Both members are views, so they must point at storage that outlives the table; string literals
// do.
struct Vector {
  std::string_view name, value;
};

// The names are the link between three places: this table, the map from compute_ours and the
// output of the Python peer. Renaming or adding a row means changing the others as well. Byte
// strings are lower-case hex. A changed value means that peers running the old and the new code no
// longer understand each other, so a mismatch is not a reason to paste in new output.
constexpr Vector kVectors[] = {
    {"init_frame", "7e018520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
    {"reply_frame", "7e02de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    {"c2h_key", "8949f781a8b40457ae15fce84af5d71e254dc1c1c2b3e1500ef80e77c666eabe"},
    {"h2c_key", "ec30608090aca254743f6b8aede2973572a8ef78f7a4abdeb62c08909127a915"},
    {"transcript_id", "91d66f05880097ca546bebd2650462d795f7ee8521c7b4e70e2536752ec764c2"},
    {"sas", "91D66F"},
    {"record_c2h_0",
     "7f0000000000000000012d3ad77a8d56c0c402bfcde53b104eb7b09381f16203362aab946be31a58e7f408a0"},
    {"record_c2h_1_empty", "7f0100000000000000027ff2e97dd2e50e68b34f880333197b5a"},
    {"record_h2c_0",
     "7f0000000000000000023baf8afac6c7bd3b8a3c983c5016a659a73ac82501fee68fcd68a6063a9cf1e58d8168"
     "b662ec55d0d8d96d6e3ab8dde95c36c69613316a7c"},
    {"binding_digits", "d191bff236c9d556747a5d29231ef154a3010710d280498d4d09ffb4b25fb959"},
    {"binding_typed",
     "4b1c293be83c8a502af56b2c3bf8d7a6a63bd2cbdb4dbff212218b44a91234a8:"
     "dd2ba22cef7209b359e95ee273d258d053a8e3e41b03ffe1a8d1406f9cbb918d"},
    {"binding_decomposed", "afe9f1201e62e8ef90f263a9767210424decd41b70ec7395179feaf7121895d0"},
    {"identity_public", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
    {"host_signature",
     "e0d5621ec523d0b62e0ef8ee41b65a475709e85309ab799bada185be3766a4a703ac646ab2bae558061a24efad"
     "d3f536fe66d7fae21d1c7e4774e369bf8c1004"},
    {"controller_signature",
     "a3bcfd9606422c5d8a45052e8c973a15a5289fe4bdd7aef292c54aac11954c1c4969e586813f70a46dd54c1fd6"
     "a7a37fdbe03a9d266133d6ed8cd444cbda6502"},
    {"fingerprint", "21FE-31DF-A154"},
    {"lane0_controller_proof",
     "7e111a224e5ab69cc281b5990eb21e6aaadedd796ff46eccdb19f8e866f221243ecf"},
    {"lane0_host_proof", "7e1206a6b2efe7b2e0baa97928044f54b30af84c7a846b4cdeac5f881a10d03f1ee9"},
    {"lane0_record_0", "7f000000000000000002de26048978b965d260c21ae5a1870200972a9da84a"},
    {"lane1_controller_proof",
     "7e110d0b86b0dd892431e3369a8c68fec97dc896b186c0a7efd93df14cc0fb21cda0"},
    {"lane1_host_proof", "7e125e75fed400b6ebea8b81c6e9a80f888694fdd5375cf3f18e0b863aeb71f30234"},
    {"lane1_record_0", "7f0000000000000000026ba38cada9fc1032685da663e999198bc05949f308"},
    {"lane15_controller_proof",
     "7e11a24dad9568870e7185886109793b859fab47c3f2a4161f5c4d8a1e2d8e78b164"},
    {"lane15_host_proof", "7e125023a2320a0576aa4a0a4420c246727c5167436a5e611b85b565c530cddeb73d"},
    {"lane15_record_0", "7f000000000000000002710405e8dc255ea44d83e91ecb9fd8447ddf94cd8e"},
    {"at_rest_envelope", "enc:v1:000102030405060708090a0b:bdc33a316a146c51d3fc48561c0e9f4b462bca35"},
};

// Both private keys are fixed, which makes the frames, the transcript and what is derived from
// them repeatable. A normal handshake would draw fresh ones.
constexpr std::string_view kClientPrivate =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kHostPrivate =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kIdentitySeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Enters the controller's signature only; the host signs the transcript without it.
constexpr std::string_view kClientId = "0b7c1d52-3f4e-4a6b-9c8d-7e6f5a4b3c2d";

// A failure becomes text that cannot equal a hex vector, so the comparison fails for that one name
// and prints the reason.
std::string hex_of(const Result<std::vector<std::uint8_t>>& r) {
  return r ? hex_encode(*r) : "error: " + r.error();
}

// Every vector as our implementation computes it, both ends of the handshake included.
std::map<std::string, std::string> compute_ours() {
  // Filled step by step. A step that fails leaves its names out, and the early returns leave out
  // whatever depends on it; the table test then reports those names as not computed.
  std::map<std::string, std::string> out;
  auto client_key = X25519Ephemeral::from_private_key(unhex(kClientPrivate));
  auto host_key = X25519Ephemeral::from_private_key(unhex(kHostPrivate));
  if (!client_key || !host_key) return out;
  auto client = E2eeClientHandshake::start_with_key(std::move(*client_key));
  out["init_frame"] = hex_encode(client.init_frame());
  // The handshake has a fixed order: the host needs the client's init frame to build its reply,
  // and the client can finish only with that reply. Both private keys are given away by move, so
  // the shared secret below starts from the hex constants again.
  auto accepted = accept_client_e2ee_init(client.init_frame(), std::move(*host_key));
  if (!accepted) return out;
  out["reply_frame"] = hex_encode(accepted->reply);
  auto keys = std::move(client).finish(accepted->reply);
  if (!keys) return out;
  // Both ends must reach the same transcript, or nothing derived from it would match. This is an
  // EXPECT because gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(keys->transcript_id, accepted->keys.transcript_id);
  const TranscriptId& t = keys->transcript_id;
  out["transcript_id"] = hex_encode(t);
  out["sas"] = transcript_sas_code(t);
  auto schedule = derive_directional_keys(
      x25519_shared_secret(unhex(kClientPrivate), std::span(accepted->reply).subspan<2, 32>())
          .value_or(X25519SharedSecret{}),
      std::span(client.init_frame()).subspan<2, 32>(),
      std::span(accepted->reply).subspan<2, 32>());
  // The ciphers in keys are there to seal and open, so the raw key bytes for the table come from
  // this separate derivation.
  if (schedule) {
    out["c2h_key"] = hex_encode(schedule->c2h.bytes);
    out["h2c_key"] = hex_encode(schedule->h2c.bytes);
  }
  const std::string hello = R"({"method":"hello"})";
  // The order of these two seals is part of the vectors: the cipher counts up, so the first gets
  // number 0 and the empty one number 1. Another seal placed before them would change both.
  out["record_c2h_0"] = hex_of(keys->c2h.seal(kRecordKindJson, byte_view(hello)));
  out["record_c2h_1_empty"] = hex_of(keys->c2h.seal(kRecordKindBinary, {}));
  // Sealed with the host's own keys, so the host's half of the key schedule is compared with the
  // table as well. This direction counts for itself and also starts at 0.
  out["record_h2c_0"] = hex_of(accepted->keys.h2c.seal(kRecordKindBinary, crypto_test::counting(0, 40)));

  out["binding_digits"] = compute_pin_channel_binding(t, "482913");
  out["binding_typed"] = compute_pin_channel_binding(t, "  ab-cd 12 ");
  // Here é is e plus a combining accent, and the Korean syllable is written as three separate
  // jamo. Both have single-character forms in Unicode, so the vector fixes what happens to a PIN
  // typed in pieces.
  out["binding_decomposed"] = compute_pin_channel_binding(t, "CAFE\u0301\u1112\u1161\u11ab42");

  // One seed serves both identities, so host and controller have the same key pair. The two
  // signatures can then differ only through what is signed, not through the key.
  const auto seed = unhex(kIdentitySeed);
  auto host_identity = HostIdentityKeypair::from_seed(seed);
  auto controller_identity = ControllerIdentityKeypair::from_seed(seed);
  if (host_identity && controller_identity) {
    out["identity_public"] = host_identity->pubkey_hex();
    out["host_signature"] = host_identity->sign_transcript(t).value_or("error");
    out["controller_signature"] =
        controller_identity->sign_transcript(t, kClientId).value_or("error");
    out["fingerprint"] = ed25519_pubkey_fingerprint(host_identity->pubkey_hex());
  }
  // The first lane, its neighbour and the highest valid index. A lane that cannot be derived is
  // skipped here and shows up later as missing names.
  for (unsigned lane : {0u, 1u, 15u}) {
    auto c = derive_media_lane_ciphers(t, lane);
    if (!c) continue;
    const std::string prefix = "lane" + std::to_string(lane) + "_";
    out[prefix + "controller_proof"] = hex_encode(c->controller_proof);
    out[prefix + "host_proof"] = hex_encode(c->host_proof);
    // The ciphers are new for each lane, so this is record 0 every time. Five bytes of text plus
    // 26 of overhead make 31 bytes.
    out[prefix + "record_0"] = hex_of(c->host_seal.seal(kRecordKindBinary, byte_view("frame")));
  }
  return out;
}

TEST(E2eeVectors, OurImplementationMatchesTheTable) {
  const auto ours = compute_ours();
  // The loop runs over the table, not over the computed map. A value added to compute_ours is
  // therefore compared only once the table has a row with its name.
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // Handled before the lookup, because compute_ours has no entry of this name.
    if (v.name == "at_rest_envelope") {
      // Sealing draws a random nonce; the fixed envelope must open to its PIN.
      EXPECT_EQ(open_secret_at_rest(crypto_test::counting(0, 32), v.value).value_or("error"),
                "4821");
      continue;
    }
    const auto it = ours.find(std::string(v.name));
    // Must be an ASSERT: the next line reads through the iterator, which is not allowed at end().
    ASSERT_NE(it, ours.end()) << "not computed";
    EXPECT_EQ(it->second, v.value);
  }
}

TEST(E2eeVectors, IndependentPythonPeerAgrees) {
  TAVO_PYTHON_VECTORS(peer, "tests/remote/e2ee/vectors.py");
  auto theirs = peer.values;
  // The size is compared before the loop, because operator[] on a map adds an empty entry for a
  // name it lacks. Together the two checks catch a missing name and an extra one.
  EXPECT_EQ(theirs.size(), std::size(kVectors));
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(theirs[std::string(v.name)], v.value);
  }
}

}  // namespace
}  // namespace tavo::remote::e2ee

/*
 * Turns two ephemeral public keys and their X25519 shared secret into one cipher per direction and
 * a transcript id. The controller side makes a key and an init frame, the host side answers that
 * frame and has its session keys at once, and the controller completes its own with the reply.
 * Both ends run the same key schedule with the client's key first, so they arrive at equal
 * results.
 */
#include "remote/e2ee/handshake.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "remote/e2ee/labels.hpp"

namespace tavo::remote::e2ee {
namespace {

// The length test must come first: it keeps the two index reads from touching an empty or one-byte
// span.
bool is_frame(std::span<const std::uint8_t> bytes, std::uint8_t type) noexcept {
  return bytes.size() == kHandshakeFrameSize && bytes[0] == kHandshakeMarker && bytes[1] == type;
}

// Both halves from the schedule's keys, with the transcript id.
Result<E2eeSessionKeys> session_keys(std::span<const std::uint8_t> shared,
                                     std::span<const std::uint8_t, 32> client_public,
                                     std::span<const std::uint8_t, 32> host_public) {
  TRY(const auto keys, derive_directional_keys(shared, client_public, host_public));
  TRY(auto c2h, TrpE2eeHalfCipher::from_raw_key(keys.c2h));
  TRY(auto h2c, TrpE2eeHalfCipher::from_raw_key(keys.h2c));
  return E2eeSessionKeys{std::move(c2h), std::move(h2c), keys.transcript_id};
}

}  // namespace

Result<DirectionalKeys> derive_directional_keys(std::span<const std::uint8_t> shared_secret,
                                                std::span<const std::uint8_t, 32> client_public,
                                                std::span<const std::uint8_t, 32> host_public) {
  if (constant_time_equal(client_public, host_public))
    return fail("E2EE key reflection detected (client_pub == host_pub)");
  // The two 32-byte public keys follow the label, so the three copies fill the salt exactly. Their
  // order is part of the protocol: swapped on one end, the salts and every derived value would
  // disagree.
  std::array<std::uint8_t, labels::kSessionSalt.size() + 64> salt{};
  const auto label = byte_view(labels::kSessionSalt);
  auto at = std::copy(label.begin(), label.end(), salt.begin());
  at = std::copy(client_public.begin(), client_public.end(), at);
  std::copy(host_public.begin(), host_public.end(), at);

  auto prk = hkdf_sha256_extract(salt, shared_secret);
  if (!prk) return fail("HKDF fill failed");
  DirectionalKeys out;
  // One PRK feeds three expansions that differ only in label, which is what makes the two keys and
  // the id distinct. If one fails, none of the outputs is returned.
  if (!hkdf_sha256_expand(*prk, byte_view(labels::kControllerToHostKey), out.c2h.bytes) ||
      !hkdf_sha256_expand(*prk, byte_view(labels::kHostToControllerKey), out.h2c.bytes) ||
      !hkdf_sha256_expand(*prk, byte_view(labels::kTranscriptId), out.transcript_id))
    return fail("HKDF fill failed");
  return out;
}

// Members initialize in declaration order, so `init_` can read the public key from `key_`; the
// parameter has already been moved from by then.
E2eeClientHandshake::E2eeClientHandshake(X25519Ephemeral key) noexcept
    : key_(std::move(key)), init_(make_handshake_frame(kInitFrameType, key_.public_key())) {}

Result<E2eeClientHandshake> E2eeClientHandshake::start() {
  auto key = X25519Ephemeral::generate();
  if (!key) return fail("X25519 key generation failed");
  return E2eeClientHandshake(std::move(*key));
}

E2eeClientHandshake E2eeClientHandshake::start_with_key(X25519Ephemeral key) {
  return E2eeClientHandshake(std::move(key));
}

Result<E2eeSessionKeys> E2eeClientHandshake::finish(std::span<const std::uint8_t> reply) && {
  // Spend the key whatever happens: a failed finish leaves nothing usable.
  X25519Ephemeral key = std::move(key_);
  if (!is_frame(reply, kReplyFrameType)) return fail("invalid E2EE host handshake response");
  // The fixed-size subspan requires at least 34 bytes, which the frame check above has
  // established.
  const auto host_public = reply.subspan<2, 32>();
  auto shared = key.agree(host_public);
  if (!shared) return fail("X25519 key agreement failed (invalid peer public key)");
  return session_keys(*shared, key.public_key(), host_public);
}

Result<AcceptedE2eeInit> accept_client_e2ee_init(std::span<const std::uint8_t> init) {
  // Checked before a key is made, so a malformed frame costs no key generation. The overload
  // checks again because it can also be called directly.
  if (!is_client_e2ee_init_frame(init)) return fail("invalid E2EE client init frame");
  auto key = X25519Ephemeral::generate();
  if (!key) return fail("X25519 host key generation failed");
  return accept_client_e2ee_init(init, std::move(*key));
}

Result<AcceptedE2eeInit> accept_client_e2ee_init(std::span<const std::uint8_t> init,
                                                 X25519Ephemeral host_key) {
  if (!is_client_e2ee_init_frame(init)) return fail("invalid E2EE client init frame");
  const auto client_public = init.subspan<2, 32>();
  // Goes into both the schedule and the reply, so the controller derives from the very key the
  // host used.
  const X25519PublicKey host_public = host_key.public_key();
  auto shared = host_key.agree(client_public);
  if (!shared) return fail("X25519 host key agreement failed");
  TRY(auto keys, session_keys(*shared, client_public, host_public));
  return AcceptedE2eeInit{std::move(keys), make_handshake_frame(kReplyFrameType, host_public)};
}

HandshakeFrame make_handshake_frame(std::uint8_t type,
                                    std::span<const std::uint8_t, 32> body) noexcept {
  HandshakeFrame f{};
  f[0] = kHandshakeMarker;
  f[1] = type;
  // The body lands in bytes 2 to 33, filling the rest of the 34-byte frame.
  std::copy(body.begin(), body.end(), f.begin() + 2);
  return f;
}

bool is_client_e2ee_init_frame(std::span<const std::uint8_t> bytes) noexcept {
  return is_frame(bytes, kInitFrameType);
}

std::string transcript_sas_code(const TranscriptId& transcript_id) {
  // Three bytes give six digits: 0x0A 0x1B 0xFC encodes as "0a1bfc" and is shown as "0A1BFC".
  std::string code = hex_encode(std::span(transcript_id).first(3));
  std::transform(code.begin(), code.end(), code.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  return code;
}

bool constant_time_eq_34(std::span<const std::uint8_t> candidate,
                         std::span<const std::uint8_t, kHandshakeFrameSize> expected) noexcept {
  // Only the length, which is no secret, can end the comparison early.
  return candidate.size() == kHandshakeFrameSize && constant_time_equal(candidate, expected);
}

bool is_all_zero(const TranscriptId& transcript_id) noexcept {
  static constexpr TranscriptId kZero{};
  return constant_time_equal(transcript_id, kZero);
}

}  // namespace tavo::remote::e2ee

#pragma once
// The session handshake: an ephemeral X25519 exchange in two 34-byte frames, then a key
// schedule that yields one ChaCha20-Poly1305 key per direction and the 32-byte transcript
// id that names this one session.
//
//   init  (controller to host):  0x7E 0x01 | controller's ephemeral public key (32 bytes)
//   reply (host to controller):  0x7E 0x02 | host's ephemeral public key (32 bytes)
//
// Salt = session salt label | client public key | host public key; PRK = HKDF-Extract
// (SHA-256) of the shared secret; three HKDF-Expand of 32 bytes: controller-to-host key,
// host-to-controller key, transcript id. The controller seals with `c2h` and opens with
// `h2c`; the host the other way round.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "remote/e2ee/record.hpp"

namespace tavo::remote::e2ee {

inline constexpr std::size_t kHandshakeFrameSize = 34;
inline constexpr std::uint8_t kHandshakeMarker = 0x7E;
inline constexpr std::uint8_t kInitFrameType = 0x01;
inline constexpr std::uint8_t kReplyFrameType = 0x02;
inline constexpr std::size_t kTranscriptIdSize = 32;

using HandshakeFrame = std::array<std::uint8_t, kHandshakeFrameSize>;
using TranscriptId = std::array<std::uint8_t, kTranscriptIdSize>;

/// What a completed handshake yields on either side: both halves at sequence number 0.
struct E2eeSessionKeys {
  TrpE2eeHalfCipher c2h;
  TrpE2eeHalfCipher h2c;
  TranscriptId transcript_id{};
};

/// The three outputs of the key schedule.
struct DirectionalKeys {
  SecretBytes<32> c2h;
  SecretBytes<32> h2c;
  TranscriptId transcript_id{};
};

/// The key schedule; both sides pass the client's public key first. Errors: "E2EE key
/// reflection detected (client_pub == host_pub)" when the two public keys are equal (a
/// relay or host echoing the controller's own key), "HKDF fill failed".
Result<DirectionalKeys> derive_directional_keys(std::span<const std::uint8_t> shared_secret,
                                                std::span<const std::uint8_t, 32> client_public,
                                                std::span<const std::uint8_t, 32> host_public);

/// The controller's pending handshake: its ephemeral key (usable for one agreement) and
/// the init frame to send as one binary message. Move-only.
class E2eeClientHandshake {
 public:
  /// A fresh ephemeral key from the secure random source. Error: "X25519 key generation
  /// failed".
  static Result<E2eeClientHandshake> start();

  /// The same with a given ephemeral key (fixed test vectors).
  static E2eeClientHandshake start_with_key(X25519Ephemeral key);

  const HandshakeFrame& init_frame() const noexcept { return init_; }
  const X25519PublicKey& public_key() const noexcept { return key_.public_key(); }

  /// Completes the handshake with the host's reply; consumes the handshake, so its
  /// private key is used at most once. Errors: "invalid E2EE host handshake response"
  /// (not a 34-byte 0x7E 0x02 frame), "X25519 key agreement failed (invalid peer public
  /// key)", and those of `derive_directional_keys` and `TrpE2eeHalfCipher::from_raw_key`.
  Result<E2eeSessionKeys> finish(std::span<const std::uint8_t> reply) &&;

 private:
  explicit E2eeClientHandshake(X25519Ephemeral key) noexcept;
  X25519Ephemeral key_;
  HandshakeFrame init_{};
};

/// The host's answer to an init frame: the session keys and the reply frame to send.
struct AcceptedE2eeInit {
  E2eeSessionKeys keys;
  HandshakeFrame reply{};
};

/// Host side: answers a controller's init frame with a fresh ephemeral key made for this
/// connection. Errors: "invalid E2EE client init frame", "X25519 host key generation
/// failed", "X25519 host key agreement failed", and those of the key schedule.
Result<AcceptedE2eeInit> accept_client_e2ee_init(std::span<const std::uint8_t> init);

/// The same with a given ephemeral key (fixed test vectors).
Result<AcceptedE2eeInit> accept_client_e2ee_init(std::span<const std::uint8_t> init,
                                                 X25519Ephemeral host_key);

/// 0x7E, `type`, then the 32 bytes of `body` (handshake and lane proof frames).
HandshakeFrame make_handshake_frame(std::uint8_t type,
                                    std::span<const std::uint8_t, 32> body) noexcept;

/// True exactly for a 34-byte input beginning 0x7E 0x01.
bool is_client_e2ee_init_frame(std::span<const std::uint8_t> bytes) noexcept;

/// The six-character short authentication code both ends show: transcript id bytes 0 to 2
/// in upper-case hexadecimal.
std::string transcript_sas_code(const TranscriptId& transcript_id);

/// False when `candidate` is not 34 bytes, else whether it equals `expected`; the time
/// taken does not depend on where the bytes differ.
bool constant_time_eq_34(std::span<const std::uint8_t> candidate,
                         std::span<const std::uint8_t, kHandshakeFrameSize> expected) noexcept;

/// Whether all 32 bytes are zero: such a transcript id stands for no session at all.
bool is_all_zero(const TranscriptId& transcript_id) noexcept;

}  // namespace tavo::remote::e2ee

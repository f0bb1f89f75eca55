#pragma once
// The fast-path datagram: one sealed UDP datagram per media or control message of an
// authenticated session, beside its WebSocket.
//
//   0  "TV"       magic
//   2  kind       (table below)
//   3  direction  0 controller to host, 1 host to controller
//   4  u64 LE     session id (the first eight key bytes, little-endian)
//   12 u64 LE     sequence number
//   20 ...        ChaCha20-Poly1305 ciphertext of the payload, then the 16-byte tag
//
// The 20 header bytes are authenticated, not encrypted. The nonce is the direction byte,
// the first three session-id bytes and the sequence number, so the two directions never
// share a nonce under the one session key. Every datagram is accepted at most once: a
// 512-wide replay window refuses duplicates and anything 512 or more behind the highest.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo {
class ChaCha20Poly1305;
}

namespace tavo::remote::udp {

inline constexpr std::uint8_t kMagic0 = 0x54;  // 'T'
inline constexpr std::uint8_t kMagic1 = 0x56;  // 'V'
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kHeaderSize + kTagSize;  // 36
inline constexpr std::size_t kKeySize = 32;

inline constexpr std::uint8_t kDirToHost = 0;
inline constexpr std::uint8_t kDirToController = 1;

namespace kind {
inline constexpr std::uint8_t probe = 1;
inline constexpr std::uint8_t probe_echo = 2;
inline constexpr std::uint8_t input_or_ack = 3;
inline constexpr std::uint8_t video_fragment = 4;
inline constexpr std::uint8_t relay_bind = 5;
inline constexpr std::uint8_t reserved = 6;
inline constexpr std::uint8_t video_parity = 7;
inline constexpr std::uint8_t video_nack = 8;
inline constexpr std::uint8_t video_rtx = 9;
inline constexpr std::uint8_t edge_echo_request = 10;
inline constexpr std::uint8_t edge_echo_reply = 11;
inline constexpr std::uint8_t audio = 12;
inline constexpr std::uint8_t stream_first = 16;  // reliable-stream packets: 16 to 21
inline constexpr std::uint8_t stream_last = 21;
}  // namespace kind

using UdpSessionKey = std::array<std::uint8_t, kKeySize>;

/// Whether `datagram` starts with the magic (and has at least two bytes).
inline bool has_magic(std::span<const std::uint8_t> datagram) noexcept {
  return datagram.size() >= 2 && datagram[0] == kMagic0 && datagram[1] == kMagic1;
}

/// The session id of a key: its first eight bytes, little-endian.
std::uint64_t session_id_of_key(std::span<const std::uint8_t, kKeySize> key) noexcept;

/// The replay window of one receiver: the highest sequence number accepted and which of the
/// 511 below it were accepted too. Not synchronised (the cipher guards it).
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWidth = 512;
  static constexpr std::uint8_t kAcceptedBelow = 0;
  static constexpr std::uint8_t kAcceptedNewHighest = 1;
  static constexpr std::uint8_t kRefused = 2;

  /// 1 for a new highest (also the very first number, whatever it is), 0 for a number
  /// below the highest seen for the first time and at most 511 behind, 2 for a duplicate
  /// or a number 512 or more behind. Accepted numbers are recorded.
  std::uint8_t check_and_accept_detailed(std::uint64_t seq) noexcept;

  std::uint64_t highest() const noexcept { return highest_; }

 private:
  void shift_left(std::uint64_t d) noexcept;
  bool test(std::uint64_t bit) const noexcept { return (bits_[bit / 64] >> (bit % 64)) & 1U; }
  void set(std::uint64_t bit) noexcept { bits_[bit / 64] |= std::uint64_t{1} << (bit % 64); }

  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, 8> bits_{};  // word 0 least significant; bit i = highest - i
  bool initialised_ = false;
};

/// What opening a datagram yields. `plaintext` points into the caller's buffer.
struct OpenedDatagram {
  std::span<std::uint8_t> plaintext;
  std::uint64_t sequence = 0;
  std::uint8_t kind = 0;
  std::uint8_t replay = 0;  // ReplayWindow::kAcceptedBelow or kAcceptedNewHighest
};

/// One session's sealer and opener on one side. Shared by reference among the session's
/// tasks; every operation is thread-safe. Sealing takes its sequence number from an atomic
/// counter; opening holds the replay window's lock only for the check itself.
class TrpUdpCipher {
 public:
  /// Error: "failed to init ChaCha20-Poly1305 UDP key".
  static Result<std::shared_ptr<TrpUdpCipher>> create(std::span<const std::uint8_t, kKeySize> key);
  /// The same with the seal counter starting at `next_sequence` instead of 1 (tests reach
  /// the end of the counter with it).
  static Result<std::shared_ptr<TrpUdpCipher>> create_at(std::span<const std::uint8_t, kKeySize> key,
                                                         std::uint64_t next_sequence);
  ~TrpUdpCipher();
  TrpUdpCipher(const TrpUdpCipher&) = delete;
  TrpUdpCipher& operator=(const TrpUdpCipher&) = delete;

  std::uint64_t session_id() const noexcept { return session_id_; }

  /// One sealed datagram of payload + 36 bytes, built in one allocation. Errors: "UDP AEAD
  /// sequence counter exhausted" (the counter never wraps), "UDP AEAD seal error".
  Result<std::vector<std::uint8_t>> seal_datagram(std::uint8_t kind, std::uint8_t direction,
                                                  std::span<const std::uint8_t> payload);

  /// Checks, authenticates and decrypts `datagram` in place: nothing for one shorter than
  /// 36 bytes, without the magic, of the other direction or session, failing
  /// authentication, or refused by the replay window (checked only after authentication).
  std::optional<OpenedDatagram> open_datagram_in_place_detailed(std::uint8_t expected_direction,
                                                                std::span<std::uint8_t> datagram);

  struct KindAndPayload {
    std::uint8_t kind = 0;
    std::span<std::uint8_t> plaintext;
  };
  std::optional<KindAndPayload> open_datagram_in_place(std::uint8_t expected_direction,
                                                       std::span<std::uint8_t> datagram);

  struct KindAndBytes {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> plaintext;
  };
  /// Opens a copy; `datagram` is left as it was.
  std::optional<KindAndBytes> open_datagram(std::uint8_t expected_direction,
                                            std::span<const std::uint8_t> datagram);

 private:
  static constexpr std::size_t kSlots = 4;
  TrpUdpCipher(std::uint64_t session_id, std::uint64_t next_sequence,
               std::array<std::unique_ptr<ChaCha20Poly1305>, kSlots> aead);

  // One of the prepared AEAD contexts, free for this caller; a fresh one when every
  // context is busy (only under heavy concurrency).
  class Lease;
  Lease lease_aead();

  std::uint64_t session_id_;
  std::atomic<std::uint64_t> next_seq_;
  std::array<std::unique_ptr<ChaCha20Poly1305>, kSlots> aead_;
  std::array<std::atomic<bool>, kSlots> busy_{};
  UdpSessionKey key_;  // for the rare fresh context; wiped on destruction
  std::mutex replay_lock_;
  ReplayWindow replay_;
};

struct GeneratedUdpKey {
  UdpSessionKey key{};
  std::uint64_t session_id = 0;
  std::string key_hex;  // 64 lower-case hex digits
};

/// 32 bytes from the secure random source. Error: that of the random source.
Result<GeneratedUdpKey> generate_udp_session_key();

struct ParsedUdpKey {
  UdpSessionKey key{};
  std::uint64_t session_id = 0;
};
/// The key of its text form: surrounding white space ignored, either letter case, exactly
/// 64 hex digits. Nothing for anything else.
std::optional<ParsedUdpKey> parse_udp_session_key(std::string_view text);

/// The session id of a datagram of at least 36 bytes that starts with the magic; nothing
/// else is checked.
std::optional<std::uint64_t> peek_datagram_session_id(std::span<const std::uint8_t> datagram) noexcept;

// The controller's seals and opens.
Result<std::vector<std::uint8_t>> seal_client_probe(TrpUdpCipher& cipher, std::uint64_t elapsed_ms);
Result<std::vector<std::uint8_t>> seal_client_probe_with_rx_state(TrpUdpCipher& cipher,
                                                                  std::uint64_t elapsed_ms,
                                                                  std::uint8_t rx_state);
Result<std::vector<std::uint8_t>> seal_client_input_or_ack(TrpUdpCipher& cipher,
                                                           std::span<const std::uint8_t> packet);
std::optional<TrpUdpCipher::KindAndBytes> open_host_datagram(TrpUdpCipher& cipher,
                                                             std::span<const std::uint8_t> datagram);
std::optional<TrpUdpCipher::KindAndPayload> open_host_datagram_in_place(
    TrpUdpCipher& cipher, std::span<std::uint8_t> datagram);

/// The round-trip time a probe echo gives: its first u64 is the probe's send time in
/// milliseconds since the session began. Nothing for a payload under 8 bytes or a time
/// in the future; otherwise now - sent, 1 at least, 5000 at most.
std::optional<std::uint32_t> rtt_from_probe_echo(std::span<const std::uint8_t> payload,
                                                 std::uint64_t now_ms) noexcept;

}  // namespace tavo::remote::udp

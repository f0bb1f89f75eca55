#pragma once
// The sealed record of a session: every message after the handshake, in either direction,
// is one record in one binary WebSocket message:
//
//   0x7F | sequence number (u64 little-endian) | kind | ChaCha20-Poly1305 ciphertext | tag
//
// The 10 header bytes are the additional authenticated data; the nonce is four zero bytes
// then the sequence number (little-endian). Each direction has its own key and its own
// strictly increasing counter, so a (key, nonce) pair is never used twice.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/crypto.hpp"
#include "base/result.hpp"

namespace tavo::remote::e2ee {

inline constexpr std::uint8_t kRecordMarker = 0x7F;
inline constexpr std::size_t kRecordHeaderSize = 10;
inline constexpr std::size_t kRecordOverhead = kRecordHeaderSize + kAeadTagSize;  // 26
/// Kinds the session layer gives meaning to; the record layer carries any byte.
inline constexpr std::uint8_t kRecordKindJson = 1;
inline constexpr std::uint8_t kRecordKindBinary = 2;
/// A record at least this large (a file chunk of the largest size) is sealed and opened on
/// the encode pool, one at a time and in order, so the session's strand reads and answers
/// meanwhile. A smaller one is sealed or opened where it is: the trip to the pool and back
/// would cost a chunk sent one at a time more than the work does.
inline constexpr std::size_t kRecordAsideBytes = 1'048'576;

/// One direction of a session: a prepared key and the sequence number of the next record
/// (sealing) or of the record expected next (opening). Owned by exactly one task (the
/// session's writer or its reader); not thread-safe. Move-only.
class TrpE2eeHalfCipher {
 public:
  /// A half at sequence number 0; "failed to initialize ChaCha20-Poly1305 key" when the
  /// key is not 32 bytes or cannot be prepared.
  static Result<TrpE2eeHalfCipher> from_raw_key(std::span<const std::uint8_t> key);

  /// A half whose counter starts at `seq`: for tests of the counter's end only. A session
  /// always starts at 0, and a key must never be used from two starting points.
  static Result<TrpE2eeHalfCipher> from_raw_key_at(std::span<const std::uint8_t> key,
                                                   std::uint64_t seq);

  std::uint64_t seq() const noexcept { return seq_; }

  /// Writes one whole record of `payload` into `out`, replacing its content; `out` grows
  /// to payload + 26 bytes and is reused as is when it has room, so a writer that keeps
  /// its buffer seals without allocating. The sequence number is consumed even when
  /// encryption fails. Errors: "E2EE sequence counter exhausted" (nothing written, counter
  /// unchanged), "E2EE ChaCha20-Poly1305 seal failed".
  Result<void> seal_into(std::uint8_t kind, std::span<const std::uint8_t> payload,
                         std::vector<std::uint8_t>& out);
  /// The same into a buffer whose growth is not cleared first (a megabyte record after a
  /// small one costs no pass of zeroes).
  Result<void> seal_into(std::uint8_t kind, std::span<const std::uint8_t> payload, ByteBuffer& out);

  /// As `seal_into` with the payload given in parts (a video header and its pixels): the
  /// record is that of their concatenation, made without joining them first.
  Result<void> seal_parts_into(std::uint8_t kind, std::span<const std::span<const std::uint8_t>> parts,
                               std::vector<std::uint8_t>& out);
  Result<void> seal_parts_into(std::uint8_t kind, std::span<const std::span<const std::uint8_t>> parts,
                               ByteBuffer& out);

  /// As `seal_to` with the payload given in parts.
  Result<void> seal_parts_to(std::uint8_t kind, std::span<const std::span<const std::uint8_t>> parts,
                             std::span<std::uint8_t> out);

  /// As `seal_into`, into `out`, which must be exactly payload + 26 bytes long (a place
  /// inside a buffer of frames, so the record is not copied again); same errors, and also
  /// "E2EE record buffer has the wrong size" (nothing written, counter unchanged).
  Result<void> seal_to(std::uint8_t kind, std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

  /// The same into a new buffer.
  Result<std::vector<std::uint8_t>> seal(std::uint8_t kind, std::span<const std::uint8_t> payload);

  struct Opened {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
  };
  struct OpenedView {
    std::uint8_t kind = 0;
    std::span<std::uint8_t> payload;  // inside the record's own buffer
  };

  /// Checks and decrypts one record. Errors, checked in this order: "malformed E2EE frame
  /// envelope" (25 bytes or fewer, or no 0x7F marker), "E2EE sequence mismatch (expected
  /// {}, got {})", "E2EE sequence counter exhausted", "E2EE authentication tag mismatch
  /// (tampered relay packet)". On any error the counter is unchanged: the half still
  /// expects the same number. No window: late, repeated or skipped records all fail.
  Result<Opened> open(std::span<const std::uint8_t> record);

  /// As `open`, writing the payload into `payload` (resized to fit, reused when it has
  /// room; emptied on error) and returning the kind: no allocation once it is big enough.
  Result<std::uint8_t> open_into(std::span<const std::uint8_t> record,
                                 std::vector<std::uint8_t>& payload);

  /// As `open`, decrypting inside `record` itself; the payload is a view into it. On an
  /// error after the header checks the ciphertext bytes are zeroed.
  Result<OpenedView> open_in_place(std::span<std::uint8_t> record);

 private:
  TrpE2eeHalfCipher(ChaCha20Poly1305 aead, std::uint64_t seq) noexcept
      : aead_(std::move(aead)), seq_(seq) {}

  template <class Buffer>
  Result<void> seal_parts_into_buffer(std::uint8_t kind, std::span<const std::span<const std::uint8_t>> parts,
                                      Buffer& out);
  // The header checks of `open`; the record's sequence number.
  Result<std::uint64_t> check_header(std::span<const std::uint8_t> record) const;
  // Decrypts the record body into `out` (n = record length - 26 bytes) and advances.
  Result<void> open_body(std::span<const std::uint8_t> record, std::uint64_t s,
                         std::span<std::uint8_t> out);

  ChaCha20Poly1305 aead_;
  std::uint64_t seq_ = 0;
};

}  // namespace tavo::remote::e2ee

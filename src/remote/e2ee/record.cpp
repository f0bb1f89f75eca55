/*
 * Seals payloads into records and opens them again, with one counter per half supplying both the
 * header's sequence number and the nonce. The sealing overloads all end in `seal_parts_to`, which
 * writes header, ciphertext and tag; the growable-buffer ones size their output first. The opening
 * methods share `check_header` and then `open_body`, differing only in where the plaintext goes.
 * Sealing moves the counter before encrypting, opening only after the tag has verified.
 */
#include "remote/e2ee/record.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace tavo::remote::e2ee {
namespace {

// Reserved as the exhausted state: no record is sealed or opened under it, so the counter can't
// wrap to 0 and repeat nonces.
constexpr std::uint64_t kSeqMax = std::numeric_limits<std::uint64_t>::max();

// Sequence 258 (0x0102) gives bytes 02 01 at positions 4 and 5, and zeroes elsewhere.
std::array<std::uint8_t, kAeadNonceSize> nonce_of(std::uint64_t seq) {
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

// Reads bytes 1 to 8 unchecked; `check_header` tests the length before calling it.
std::uint64_t read_seq(std::span<const std::uint8_t> record) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < 8; ++i) s |= std::uint64_t{record[1 + i]} << (8 * i);
  return s;
}

}  // namespace

Result<TrpE2eeHalfCipher> TrpE2eeHalfCipher::from_raw_key(std::span<const std::uint8_t> key) {
  return from_raw_key_at(key, 0);
}

Result<TrpE2eeHalfCipher> TrpE2eeHalfCipher::from_raw_key_at(std::span<const std::uint8_t> key,
                                                             std::uint64_t seq) {
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return fail("failed to initialize ChaCha20-Poly1305 key");
  return TrpE2eeHalfCipher(std::move(*aead), seq);
}

Result<void> TrpE2eeHalfCipher::seal_into(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                          std::vector<std::uint8_t>& out) {
  const std::span<const std::uint8_t> one[] = {payload};
  return seal_parts_into(kind, one, out);
}

Result<void> TrpE2eeHalfCipher::seal_into(std::uint8_t kind, std::span<const std::uint8_t> payload, ByteBuffer& out) {
  const std::span<const std::uint8_t> one[] = {payload};
  return seal_parts_into_buffer(kind, one, out);
}

Result<void> TrpE2eeHalfCipher::seal_parts_into(std::uint8_t kind,
                                                std::span<const std::span<const std::uint8_t>> parts,
                                                std::vector<std::uint8_t>& out) {
  return seal_parts_into_buffer(kind, parts, out);
}

Result<void> TrpE2eeHalfCipher::seal_parts_into(std::uint8_t kind,
                                                std::span<const std::span<const std::uint8_t>> parts,
                                                ByteBuffer& out) {
  return seal_parts_into_buffer(kind, parts, out);
}

template <class Buffer>
Result<void> TrpE2eeHalfCipher::seal_parts_into_buffer(std::uint8_t kind,
                                                       std::span<const std::span<const std::uint8_t>> parts,
                                                       Buffer& out) {
  // Also checked in `seal_parts_to`, but here it comes before the resize, so an exhausted half
  // leaves `out` untouched.
  if (seq_ == kSeqMax) return fail("E2EE sequence counter exhausted");
  std::size_t size = 0;
  for (const auto& p : parts) size += p.size();
  // No clear(): every byte is written below, and keeping the size spares a zero fill.
  out.resize(size + kRecordOverhead);
  return seal_parts_to(kind, parts, out);
}

Result<void> TrpE2eeHalfCipher::seal_to(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                        std::span<std::uint8_t> out) {
  const std::span<const std::uint8_t> one[] = {payload};
  return seal_parts_to(kind, one, out);
}

Result<void> TrpE2eeHalfCipher::seal_parts_to(std::uint8_t kind,
                                              std::span<const std::span<const std::uint8_t>> parts,
                                              std::span<std::uint8_t> out) {
  if (seq_ == kSeqMax) return fail("E2EE sequence counter exhausted");
  std::size_t size = 0;
  for (const auto& p : parts) size += p.size();
  // The exact size matters because the tag is placed from the end of `out` and the ciphertext from
  // the front. A 5-byte payload needs 31 bytes: header 0 to 9, ciphertext 10 to 14, tag 15 to 30.
  if (out.size() != size + kRecordOverhead) return fail("E2EE record buffer has the wrong size");
  // Taken before encrypting, so a failed seal can't lead to a second one under the same nonce.
  const std::uint64_t s = seq_++;
  out[0] = kRecordMarker;
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(s >> (8 * i));
  out[9] = kind;
  const auto nonce = nonce_of(s);
  // The header must be complete by now, since it is authenticated along with the payload: a
  // changed kind or number fails the tag on opening.
  if (!aead_.seal_parts_to(nonce, out.first(kRecordHeaderSize), parts, out.subspan(kRecordHeaderSize, size),
                           out.last(kAeadTagSize)))
    return fail("E2EE ChaCha20-Poly1305 seal failed");
  return {};
}

Result<std::vector<std::uint8_t>> TrpE2eeHalfCipher::seal(std::uint8_t kind,
                                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  TRY_VOID(seal_into(kind, payload, out));
  return out;
}

Result<std::uint64_t> TrpE2eeHalfCipher::check_header(std::span<const std::uint8_t> record) const {
  if (record.size() < kRecordOverhead || record[0] != kRecordMarker)
    return fail("malformed E2EE frame envelope");
  const std::uint64_t s = read_seq(record);
  // Compares a number that isn't authenticated yet, which does no harm to the state: this method
  // is const, and the counter waits for the tag check.
  if (s != seq_)
    return fail("E2EE sequence mismatch (expected " + std::to_string(seq_) + ", got " +
                std::to_string(s) + ")");
  // Reached only when the half itself stands at the maximum, where advancing would wrap to 0.
  if (s == kSeqMax) return fail("E2EE sequence counter exhausted");
  return s;
}

Result<void> TrpE2eeHalfCipher::open_body(std::span<const std::uint8_t> record, std::uint64_t s,
                                          std::span<std::uint8_t> out) {
  const auto nonce = nonce_of(s);
  if (!aead_.open_to(nonce, record.first(kRecordHeaderSize),
                     record.subspan(kRecordHeaderSize, out.size()), out,
                     record.last(kAeadTagSize)))
    return fail("E2EE authentication tag mismatch (tampered relay packet)");
  // Runs only once the tag has verified, so a forged or damaged record doesn't use up the number
  // the genuine one needs.
  seq_ = s + 1;
  return {};
}

Result<TrpE2eeHalfCipher::Opened> TrpE2eeHalfCipher::open(std::span<const std::uint8_t> record) {
  TRY(const std::uint64_t s, check_header(record));
  Opened opened{record[9], std::vector<std::uint8_t>(record.size() - kRecordOverhead)};
  TRY_VOID(open_body(record, s, opened.payload));
  return opened;
}

Result<std::uint8_t> TrpE2eeHalfCipher::open_into(std::span<const std::uint8_t> record,
                                                  std::vector<std::uint8_t>& payload) {
  auto s = check_header(record);
  if (!s) {
    // Both error paths empty the reused buffer, so the previous record's payload can't pass for
    // this one's.
    payload.clear();
    return std::unexpected(std::move(s.error()));
  }
  // Can't underflow: `check_header` has refused records under 26 bytes, and one of exactly 26
  // yields an empty payload.
  payload.resize(record.size() - kRecordOverhead);
  if (auto r = open_body(record, *s, payload); !r) {
    payload.clear();
    return std::unexpected(std::move(r.error()));
  }
  return record[9];
}

Result<TrpE2eeHalfCipher::OpenedView> TrpE2eeHalfCipher::open_in_place(
    std::span<std::uint8_t> record) {
  TRY(const std::uint64_t s, check_header(record));
  // Input and output are the same bytes, so the ciphertext is gone afterwards and the returned
  // view lasts only as long as the caller's buffer. The kind is in the header, which decryption
  // doesn't overwrite.
  const auto body = record.subspan(kRecordHeaderSize, record.size() - kRecordOverhead);
  TRY_VOID(open_body(record, s, body));
  return OpenedView{record[9], body};
}

}  // namespace tavo::remote::e2ee

#pragma once
// The system's base64 codec: bytes inside JSON texts and HTTP headers. The encoder writes
// the standard alphabet with padding; the decoder is lenient (URL-safe alphabet too,
// white space and "=" skipped anywhere, unfinished trailing bits dropped).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.hpp"

namespace tavo::remote::ws {

/// Standard base64 with "=" padding, no line breaks; never fails.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

/// The length of the base64 text of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

/// Writes the base64 text of `bytes` to `out`, which holds base64_encoded_size(bytes.size())
/// characters.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);

/// The bytes of `text`, or none when it holds a character outside both alphabets other
/// than tab, line feed, form feed, carriage return, space and "=".
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

/// As `base64_decode`, into `out` (resized, its storage reused); false, leaving `out`
/// unspecified, on a bad character. Into a ByteBuffer, storage it already has is not
/// cleared first.
bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out);
bool base64_decode_into(std::string_view text, ByteBuffer& out);

/// The same decoding for a text that comes in pieces: the pieces decode to exactly the
/// bytes of their concatenation, whatever their lengths.
class Base64Decoder {
 public:
  /// Appends the bytes of `text` to `out`; false on a bad character (the decoder and
  /// `out` are then unspecified).
  bool feed(std::string_view text, std::vector<std::uint8_t>& out);
  bool feed(std::string_view text, ByteBuffer& out);

 private:
  template <class Bytes>
  bool feed_into(std::string_view text, Bytes& out);

  std::uint32_t acc_ = 0;
  unsigned pending_ = 0;  // bits of `acc_` not yet written
};

}  // namespace tavo::remote::ws

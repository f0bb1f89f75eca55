/*
 * Signs and checks a payload text with Ed25519, taking keys and signatures as hex, and builds such
 * texts value by value. Signer and verifier each receive the finished text, so both must build it
 * byte for byte alike. `refuse_colons` is a separate step that neither of them takes for the
 * caller.
 */
#include "proto/cloud/signed_document.hpp"

#include <charconv>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/hex_digest.hpp"

namespace tavo::proto::cloud {

// Without this step the values "a:b", "c" and "a", "b:c" would both join to "a:b:c" and share a
// signature.
Result<void> refuse_colons(std::initializer_list<SignedField> fields) {
  for (const auto& f : fields)
    if (f.value.find(':') != std::string_view::npos)
      return fail("signed field " + std::string(f.name) + " contains ':'");
  return {};
}

Result<void> verify_document_signature(std::string_view authority_pubkey_hex,
                                       std::string_view signature_hex, std::string_view payload,
                                       std::string_view failure_prefix) {
  TRY(const auto key, hex_decode_array_32(authority_pubkey_hex));
  TRY(const auto signature, hex_decode_array_64(signature_hex));
  // Under a small-order key one fixed signature verifies every payload.
  if (!ed25519_public_key_is_strict(key))
    return fail("bad authority pubkey: non-canonical encoding or small-order point");
  if (auto ok = ed25519_verify(key, byte_view(payload), signature); !ok) {
    // A key off the curve never verifies; its square root is only worth taking once the
    // signature failed, so that the error still names the key first.
    if (!ed25519_public_key_is_valid(key)) return fail("bad authority pubkey: not a point of the curve");
    return fail(std::string(failure_prefix) + ok.error());
  }
  return {};
}

Result<std::string> sign_document(std::string_view secret_hex, std::string_view payload) {
  TRY(auto seed, hex_decode_array_32(secret_hex));
  auto signature = ed25519_sign(seed, byte_view(payload));
  // Wiped before the result is tested, so that the failure path is covered too.
  secure_zero(seed);
  if (!signature) return fail(signature.error());
  return hex_encode(std::span<const std::uint8_t>(signature->data(), signature->size()));
}

// The first value follows the label with no colon. After that an empty value still takes its
// colon: "a", "" and "b" give "a::b".
SignedText& SignedText::text(std::string_view v) {
  separate();
  out_ += v;
  return *this;
}

SignedText& SignedText::trimmed(std::string_view v, bool lower) {
  separate();
  for (char c : trim_white_space(v)) out_ += lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return *this;
}

SignedText& SignedText::number(std::uint64_t v) {
  separate();
  // UINT64_MAX, 18446744073709551615, has exactly 20 digits and `to_chars` adds no terminator, so
  // the buffer fits every value.
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
  return *this;
}

}  // namespace tavo::proto::cloud

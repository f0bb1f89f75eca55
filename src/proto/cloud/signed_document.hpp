#pragma once
// The steps that every signed cloud document shares: the validity window, the refusal of
// ":" in the fields its signed text joins with ":", and the Ed25519 check of its signature
// under a key that the caller trusts. Each document's own file adds its content checks
// and its signed text; the order of the steps is the same for all five.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tavo::proto::cloud {

/// Valid from `issued_at_ms` inclusive to `expires_at_ms` exclusive.
constexpr bool within_window(std::uint64_t issued_at_ms, std::uint64_t expires_at_ms,
                             std::uint64_t now_ms) noexcept {
  return issued_at_ms <= now_ms && now_ms < expires_at_ms;
}

struct SignedField {
  std::string_view name;
  std::string_view value;
};

/// "signed field <name> contains ':'" for the first field holding a colon: joined with
/// ":" unescaped, it could shift text from one field into the next under one signature.
Result<void> refuse_colons(std::initializer_list<SignedField> fields);

/// The key steps, in order: `authority_pubkey_hex` and then `signature_hex` decoded (the
/// texts of `hex_decode_32`/`hex_decode_64`), the key refused when it is no canonical
/// curve point or has small order ("bad authority pubkey: <reason>"), then the strict
/// Ed25519 check of `payload` ("<failure_prefix><reason>"). Allocates nothing on success.
Result<void> verify_document_signature(std::string_view authority_pubkey_hex,
                                       std::string_view signature_hex, std::string_view payload,
                                       std::string_view failure_prefix);

/// The signature of `payload` by the 32-byte seed `secret_hex` (texts of `hex_decode_32`
/// on a bad seed), as 128 lower-case hex digits.
Result<std::string> sign_document(std::string_view secret_hex, std::string_view payload);

/// The signed text of a document: its label, then the values joined by single ":"
/// (unescaped: see `refuse_colons`), numbers in decimal.
class SignedText {
 public:
  SignedText(std::string_view label, std::size_t value_bytes) {
    out_.reserve(label.size() + value_bytes + 64);
    out_ += label;
  }
  /// The value as stored.
  SignedText& text(std::string_view v);
  /// The value trimmed of Unicode white space, "A"-"Z" folded to "a"-"z" when `lower`.
  SignedText& trimmed(std::string_view v, bool lower = false);
  SignedText& number(std::uint64_t v);
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (!first_) out_ += ':';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace tavo::proto::cloud

#pragma once
// A typed PIN or token on its way to becoming a channel binding: the text is wiped when
// the holder is dropped (or wiped earlier by hand), on every path.

#include <string>
#include <string_view>
#include <utility>

#include "remote/e2ee/zeroize.hpp"

namespace tavo::remote::client {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  void wipe() noexcept { e2ee::zeroize_string(text_); }

 private:
  std::string text_;
};

/// A PIN or token carried by value through the inputs of a connect that hands copies to
/// several tasks (probes, relay attempts): every copy wipes its whole storage when dropped,
/// and a moved-from one at once.
class CopiedSecret : public std::string {
 public:
  using std::string::string;
  CopiedSecret(std::string text) : std::string(std::move(text)) {}  // NOLINT: implicit on purpose
  CopiedSecret(const CopiedSecret&) = default;
  CopiedSecret(CopiedSecret&& other) noexcept : std::string(std::move(static_cast<std::string&>(other))) {
    e2ee::zeroize_string(other);
  }
  CopiedSecret& operator=(const CopiedSecret& other) {
    if (this != &other) {
      e2ee::zeroize_string(*this);
      std::string::operator=(other);
    }
    return *this;
  }
  CopiedSecret& operator=(CopiedSecret&& other) noexcept {
    if (this != &other) {
      e2ee::zeroize_string(*this);
      std::string::operator=(std::move(static_cast<std::string&>(other)));
      e2ee::zeroize_string(other);
    }
    return *this;
  }
  ~CopiedSecret() { e2ee::zeroize_string(*this); }
};

}  // namespace tavo::remote::client

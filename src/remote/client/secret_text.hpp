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

}  // namespace tavo::remote::client

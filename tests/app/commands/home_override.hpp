#pragma once
// HOME changed for one test: the browse folder of the local file commands is "Documents"
// in it, and a test must not touch the user's own.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tavo::test {

/// HOME set to `home` while the object lives (made before any thread reads it), then put back.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home) {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace tavo::test

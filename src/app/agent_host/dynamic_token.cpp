#include "app/agent_host/dynamic_token.hpp"

#include <array>
#include <span>

#include "base/crypto.hpp"
#include "remote/e2ee/binding.hpp"

namespace tavo::app {

std::string DynamicTokenState::generate_random_code() {
  std::string code;
  code.reserve(kTokenLength);
  // 32 characters: the low five bits of a random byte pick one without bias.
  auto bytes = random_array<kTokenLength>();
  std::array<std::uint8_t, kTokenLength> b = bytes ? *bytes : std::array<std::uint8_t, kTokenLength>{};
  for (std::uint8_t v : b) code.push_back(kTokenAlphabet[v & 31u]);
  return code;
}

DynamicTokenState DynamicTokenState::fresh(std::uint64_t now) {
  DynamicTokenState s;
  s.current = generate_random_code();
  s.expires_at_ms = now + kTokenLifetimeMs;
  return s;
}

void DynamicTokenState::keep_fresh(std::uint64_t now) {
  if (now < expires_at_ms && !current.empty()) return;
  std::string replaced = std::exchange(current, generate_random_code());
  expires_at_ms = now + kTokenLifetimeMs;
  if (!replaced.empty()) {
    previous = std::move(replaced);
    previous_valid_until_ms = now + kTokenGraceMs;
  }
}

void DynamicTokenState::rotate_now(std::uint64_t now) {
  current = generate_random_code();
  expires_at_ms = now + kTokenLifetimeMs;
  previous.reset();
  previous_valid_until_ms = 0;
}

bool DynamicTokenState::accepts(std::string_view normalized, std::uint64_t now) const {
  if (normalized.empty()) return false;
  if (secret_equals(normalized, current)) return true;
  return now <= previous_valid_until_ms && previous && secret_equals(normalized, *previous);
}

std::string normalize_token_input(std::string_view input) {
  return remote::e2ee::normalize_channel_secret(input);
}

std::string token_display_form(std::string_view code) {
  if (code.size() != kTokenLength) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

bool secret_equals(std::string_view a, std::string_view b) {
  return constant_time_equal({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                             {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

}  // namespace tavo::app

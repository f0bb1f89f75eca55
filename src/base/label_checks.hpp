#pragma once
// Compile-time checks for tables of fixed protocol labels: each at its stated length,
// printable ASCII without spaces, and none a prefix of another, so that bytes made under
// one label can never be taken for bytes made under another.

#include <cstddef>
#include <span>
#include <string_view>

namespace tavo::label_checks {

struct Sized {
  std::string_view label;
  std::size_t length;
};

consteval bool lengths_hold(std::span<const Sized> all) {
  for (const auto& s : all)
    if (s.label.size() != s.length) return false;
  return true;
}

consteval bool printable_ascii(std::span<const Sized> all) {
  for (const auto& s : all)
    for (char c : s.label)
      if (c < 0x21 || c > 0x7e) return false;
  return true;
}

consteval bool none_prefixes_another(std::span<const Sized> all) {
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = 0; j < all.size(); ++j)
      if (i != j && all[j].label.starts_with(all[i].label)) return false;
  return true;
}

}  // namespace tavo::label_checks

#pragma once
// Small fixtures shared by the session cryptography tests.

#include <algorithm>
#include <string>

#include "remote/e2ee/handshake.hpp"

namespace tavo::remote::e2ee::e2ee_test {

/// A transcript id of 32 equal bytes (0 gives the all-zero id that stands for no session).
inline TranscriptId transcript(std::uint8_t fill) {
  TranscriptId t{};
  t.fill(fill);
  return t;
}

/// `s` with ASCII letters upper-cased (hex digits of a key, a signature, a binding).
inline std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return s;
}

}  // namespace tavo::remote::e2ee::e2ee_test

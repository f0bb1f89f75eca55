#pragma once
// Fixed Ed25519 keys for the signed-document tests (RFC 8032 section 7.1, tests 1 and 2),
// so that the Python peer and the tests sign with the same seeds.

#include <gtest/gtest.h>

#include <string_view>

#include "base/result.hpp"

namespace tavo::test::cloud_keys {

inline constexpr std::string_view kAuthoritySeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kAuthorityKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kOtherKey =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// The identity point: small order, so the signature (R = identity, S = 0) would verify
// every message under a lax check.
inline constexpr std::string_view kIdentityKey =
    "0100000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kIdentitySignature =
    "0100000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000";
// y = 2 has no x on the curve.
inline constexpr std::string_view kOffCurveKey =
    "0200000000000000000000000000000000000000000000000000000000000000";
// y = p (not below the field prime): a non-canonical encoding.
inline constexpr std::string_view kNonCanonicalKey =
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

/// Success when `error_prefix` is empty, else a failure whose text begins with it.
inline void expect_outcome(const Result<void>& r, std::string_view error_prefix) {
  if (error_prefix.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(error_prefix)) << r.error();
  }
}

}  // namespace tavo::test::cloud_keys

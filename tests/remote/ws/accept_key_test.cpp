#include "remote/ws/accept_key.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "remote/ws/base64.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::ws {
namespace {

using namespace net;

TEST(AcceptKey, MatchesTheRfc6455Sample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(compute_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(compute_ws_accept_key("  dGhlIHNhbXBsZSBub25jZQ==\r\n"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(compute_ws_accept_key_compat("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(AcceptKey, Sha1MatchesFips180Vectors) {
  struct Case {
    std::string in;
    std::string_view digest;
  };
  const Case kCases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},  // one block exactly
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},  // spills into two
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(hex_encode(sha1(net::as_bytes_span(c.in))), c.digest);
  }
}

TEST(AcceptKey, ClientKeysAreFreshVersion4Uuids) {
  const std::string a = generate_ws_client_key();
  const std::string b = generate_ws_client_key();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 24u);
  const auto bytes = base64_decode(a);
  ASSERT_TRUE(bytes && bytes->size() == 16);
  EXPECT_EQ((*bytes)[6] >> 4, 4);
  EXPECT_EQ((*bytes)[8] & 0xC0, 0x80);
}

}  // namespace
}  // namespace tavo::remote::ws

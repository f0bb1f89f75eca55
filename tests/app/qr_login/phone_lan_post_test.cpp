// The phone's LAN post against a Python listener: the request byte for byte, which first
// reply lines count as taken, and the addresses it never dials.

#include "app/qr_login/phone_lan_post.hpp"

#include <gtest/gtest.h>

#include "app/qr_login/phone_lan_fixture.hpp"
#include "base/runtime.hpp"

namespace tavo::app::phone_lan_post_tests {
namespace {

using namespace std::chrono_literals;

class LanPost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2, "lan-post-test");
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
  }
  bool post(const std::string& address, const std::string& path, const std::string& body,
            std::chrono::milliseconds limit = 10s) {
    return rt_->block_on(post_lan_json(address, path, body, limit));
  }
  std::unique_ptr<Runtime> rt_;
  test::LanPeer peer_;
};

TEST_F(LanPost, SendsTheExactRequestAndReadsTheFirstReplyLine) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  const std::vector<std::string> modes = {"200", "204", "400", "bare", "close"};
  ASSERT_TRUE(peer_.start(python, modes));
  const std::string body = R"({"id":"q","nonce":"ñ"})";
  const std::vector<bool> taken = {true, true, false, false, false};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    EXPECT_EQ(post(peer_.address(i), "/qr/scan", body), taken[i]) << modes[i];
    const auto got = peer_.next_request();
    ASSERT_TRUE(got) << modes[i];
    EXPECT_EQ(got->first, static_cast<int>(i));
    EXPECT_EQ(got->second, "POST /qr/scan HTTP/1.1\r\nHost: " + peer_.address(i) +
                               "\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
                               "Connection: close\r\n\r\n" + body)
        << modes[i];
  }
}

TEST_F(LanPost, NeverDialsANameAndGivesUpOnASilentListener) {
  TAVO_REQUIRE_PROGRAM(python, "python3");
  ASSERT_TRUE(peer_.start(python, {"hold", "204"}));
  const std::string port = peer_.address(1).substr(peer_.address(1).find(':') + 1);
  EXPECT_FALSE(post("localhost:" + port, "/qr/scan", "{}"));
  // A listener that never answers ends the post at its bound, as a refusal.
  EXPECT_FALSE(post(peer_.address(0), "/qr/scan", "{}", 300ms));
  const auto held = peer_.next_request();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->first, 0);
  // The name was never dialled: the next request listener 1 sees is this one.
  EXPECT_TRUE(post(peer_.address(1), "/sentinel", "{}"));
  const auto next = peer_.next_request();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, 1);
  EXPECT_TRUE(next->second.starts_with("POST /sentinel "));
}

}  // namespace
}  // namespace tavo::app::phone_lan_post_tests

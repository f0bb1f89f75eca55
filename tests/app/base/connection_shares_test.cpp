#include "app/base/connection_shares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::app {
namespace {

// Places taken in order, each naming itself in `ended` when it has to give way.
struct SharedServer {
  std::shared_ptr<ConnectionShares> shares;
  std::vector<std::string> ended;
  ConnectionShares::Place take(std::string name) {
    return shares->take([this, name] { ended.push_back(name); });
  }
};

TEST(ConnectionShares, ConnectionsWithoutTheSecretTakeTheirShareOnly) {
  SharedServer s{ConnectionShares::create(4, 2)};
  auto a = s.take("a");
  auto b = s.take("b");
  ASSERT_TRUE(a && b);
  // The untrusted share (2) is full: the oldest gives way to each newcomer.
  auto c = s.take("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(s.ended, std::vector<std::string>{"a"});
  c.trust();
  auto d = s.take("d");
  auto e = s.take("e");
  ASSERT_TRUE(d && e);
  EXPECT_EQ(s.ended, (std::vector<std::string>{"a", "b"}));
  d.trust();
  e.trust();
  EXPECT_EQ(s.shares->open_connections(), 3u);
  // Trusted connections are never displaced; with all but one place trusted, newcomers
  // still get in, each pushing out the untrusted one before it.
  auto f = s.take("f");
  auto g = s.take("g");
  ASSERT_TRUE(f && g);
  EXPECT_EQ(s.ended, (std::vector<std::string>{"a", "b", "f"}));
  g.trust();
  EXPECT_EQ(s.shares->open_connections(), 4u);
  // Every place trusted: nobody gets in and nobody is pushed out.
  EXPECT_FALSE(s.take("h"));
  EXPECT_EQ(s.ended.size(), 3u);
  EXPECT_EQ(s.shares->open_connections(), 4u);
}

TEST(ConnectionShares, PlacesComeBackWhenConnectionsGo) {
  SharedServer s{ConnectionShares::create(2, 1)};
  {
    auto a = s.take("a");
    a.trust();
    auto b = s.take("b");
    EXPECT_EQ(s.shares->open_connections(), 2u);
  }
  EXPECT_EQ(s.shares->open_connections(), 0u);
  // A connection that went never gives way afterwards; one that gave way keeps nothing.
  auto c = s.take("c");
  auto d = s.take("d");
  EXPECT_EQ(s.ended, std::vector<std::string>{"c"});
  c = {};
  EXPECT_EQ(s.shares->open_connections(), 1u);
  d = {};
  EXPECT_EQ(s.shares->open_connections(), 0u);
  // The reserve never takes the last place: one untrusted connection always fits.
  SharedServer all{ConnectionShares::create(3, 99)};
  auto x = all.take("x");
  auto y = all.take("y");
  EXPECT_TRUE(x && y);
  EXPECT_EQ(all.ended, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace tavo::app

// Socket time limits as the kernel keeps them: seconds and microseconds split right.

#include "remote/net/socket_timeout.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

namespace tavo::remote::net {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SocketTimeout, SetsTheLimitTheKernelReportsBack) {
  // Multiples of 10 ms, which any kernel tick rate keeps exactly.
  struct Case {
    int option;
    microseconds limit;
    long sec;
    long usec;
  };
  const Case cases[] = {
      {SO_RCVTIMEO, milliseconds(20), 0, 20'000},  {SO_SNDTIMEO, milliseconds(20), 0, 20'000},
      {SO_RCVTIMEO, milliseconds(1500), 1, 500'000}, {SO_SNDTIMEO, seconds(2), 2, 0},
      {SO_RCVTIMEO, microseconds(0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.option << " " << c.limit.count() << "us");
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    // A value other than the one expected, so a call that did nothing is seen.
    set_socket_timeout(fd.get(), c.option, seconds(7));
    set_socket_timeout(fd.get(), c.option, c.limit);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, c.option, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.usec);
  }
}

}  // namespace
}  // namespace tavo::remote::net

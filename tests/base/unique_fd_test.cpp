// The owned descriptor closes what it held exactly when it lets go of it, and never what it
// handed out.

#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <utility>

namespace tavo {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
};

TEST(UniqueFd, ClosesWhatItLetsGoOfAndKeepsWhatItHolds) {
  // Each step starts with `a` owning p.read and `b` owning p.write, and says which of the
  // two descriptors must still be open afterwards.
  struct Case {
    std::string_view name;
    std::function<void(UniqueFd& a, UniqueFd& b)> step;
    bool read_open;
    bool write_open;
  };
  const Case cases[] = {
      {"reset with nothing", [](UniqueFd& a, UniqueFd&) { a.reset(); }, false, true},
      {"reset to another", [](UniqueFd& a, UniqueFd& b) { a.reset(b.release()); }, false, true},
      {"move-assign over a held one", [](UniqueFd& a, UniqueFd& b) { a = std::move(b); }, false, true},
      {"self move-assign",
       [](UniqueFd& a, UniqueFd&) {
         UniqueFd& same = a;
         a = std::move(same);
       },
       true, true},
      {"move-construct, then drop", [](UniqueFd& a, UniqueFd&) { UniqueFd c(std::move(a)); }, false, true},
      {"release", [](UniqueFd& a, UniqueFd&) { ::close(a.release()); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    {
      UniqueFd a(p.read), b(p.write);
      c.step(a, b);
      EXPECT_EQ(is_open(p.read), c.read_open);
      EXPECT_EQ(is_open(p.write), c.write_open);
    }
    EXPECT_FALSE(is_open(p.read));
    EXPECT_FALSE(is_open(p.write));
  }
}

}  // namespace
}  // namespace tavo

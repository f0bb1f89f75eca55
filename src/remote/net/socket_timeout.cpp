#include "remote/net/socket_timeout.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace tavo::remote::net {

void set_socket_timeout(int fd, int option, std::chrono::microseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  tv.tv_usec = static_cast<suseconds_t>((limit - seconds).count());
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace tavo::remote::net

#include "app/startup/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>


namespace tavo::app::startup {

namespace {

std::string lock_error(const std::filesystem::path& file, std::string_view what, int err) {
  return fmt::format("INSTANCE_LOCK: cannot {} {}: {}", what, file.string(), std::strerror(err));
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::variant<InstanceLock, HeldElsewhere>> acquire_instance_lock(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kInstanceLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(lock_error(file, "open", errno));
  InstanceLock held(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(lock_error(file, "inspect", errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("INSTANCE_LOCK: {} is not a regular file of this user", file.string()));
  // Narrowed like every small file of the data directory, whoever created it.
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) return fail(lock_error(file, "set mode 0600 on", errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return HeldElsewhere{};
    if (errno != EINTR) return fail(lock_error(file, "lock", errno));
  }
  return std::move(held);
}

Result<std::string> hand_over_to_running_instance(const std::filesystem::path& data_dir, const WakeRequest& request) {
  TRY_VOID(write_wake_request(data_dir, request));
  return fmt::format("tavo-remote: already running on {}; handed over {}{} and {} package file(s)", data_dir.string(),
                     request.launch ? "a launch link" : "no launch link",
                     request.qr_login ? ", a QR sign-in link" : "", request.packages.size());
}

}  // namespace tavo::app::startup

#include "app/startup/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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
  // What the running program now takes, in a list a person reads.
  std::vector<std::string> taken;
  if (request.launch) taken.emplace_back("the launch link");
  if (request.qr_login) taken.emplace_back("the sign-in link");
  if (const std::size_t n = request.packages.size(); n > 0)
    taken.push_back(fmt::format("{} package file{}", n, n == 1 ? "" : "s"));
  std::string said = fmt::format("TaVo Remote is already running (data directory {})", data_dir.string());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    said += i == 0 ? "; it opens " : i + 1 == taken.size() ? " and " : ", ";
    said += taken[i];
  }
  said += ". Its page has a fresh address:";
  return said;
}

}  // namespace tavo::app::startup

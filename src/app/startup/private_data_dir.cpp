#include "app/startup/private_data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace tavo::app::startup {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<void> prepare_private_data_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_directories(dir); !made)
    return fail(fmt::format("DATA_DIR: cannot create the data directory {}: {}", dir.string(),
                            made.error()));
  const Fd handle{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (handle.fd < 0)
    return fail(fmt::format("DATA_DIR: cannot open the data directory {}: {}", dir.string(),
                            std::strerror(errno)));
  struct stat st{};
  if (::fstat(handle.fd, &st) != 0)
    return fail(fmt::format("DATA_DIR: cannot inspect the data directory {}: {}", dir.string(),
                            std::strerror(errno)));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format(
        "DATA_DIR: the data directory {} belongs to another user (uid {}); choose one of your "
        "own with TAVO_REMOTE_DATA_DIR",
        dir.string(), st.st_uid));
  const mode_t mode = st.st_mode & 07777;
  // Another user who can write here could plant wake-up requests or replace keys.
  if (mode & (S_IWGRP | S_IWOTH))
    return fail(fmt::format(
        "DATA_DIR: the data directory {} is writable by group or others (mode {:04o}); make it "
        "private with chmod 700",
        dir.string(), mode));
  if (mode != 0700 && ::fchmod(handle.fd, 0700) != 0)
    return fail(fmt::format("DATA_DIR: cannot set mode 0700 on the data directory {}: {}",
                            dir.string(), std::strerror(errno)));
  return {};
}

}  // namespace tavo::app::startup

#pragma once
// A disk of 1 MiB for what the program does when its data directory's disk is full: a tmpfs
// mounted on a fresh temporary folder of the test's own, unmounted when the test ends.
// Mounting needs root (or CAP_SYS_ADMIN); where that is refused, TAVO_SMALL_DISK_OR_SKIP
// skips the test and says why.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavo::test {

class SmallDisk {
 public:
  /// The disk, or why it could not be mounted (`why`).
  static std::unique_ptr<SmallDisk> mount(std::string& why) {
    auto disk = std::unique_ptr<SmallDisk>(new SmallDisk());
    if (::mount("tmpfs", disk->root().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
      why = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + "); it takes root or CAP_SYS_ADMIN";
      return nullptr;
    }
    disk->mounted_ = true;
    return disk;
  }
  ~SmallDisk() {
    // Lazily: a program that still has a file open there must not keep the mount.
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& root() const { return base_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return root() / name; }

  /// Writes one file until the disk takes no byte more; true when it ended full (ENOSPC).
  bool fill() const {
    const int fd = ::open((root() / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(64 * 1024, 'x');
    // 64 KiB writes until one falls short, then single bytes for what is left of a page.
    int err = 0;
    for (std::size_t size : {chunk.size(), std::size_t{1}}) {
      for (int i = 0; i < 4096; ++i) {
        const ssize_t n = ::write(fd, chunk.data(), size);
        if (n < 0) {
          err = errno;
          break;
        }
      }
    }
    ::close(fd);
    return err == ENOSPC;
  }
  /// Room again: the filler goes.
  void empty() const { std::filesystem::remove(root() / ".filler"); }

 private:
  SmallDisk() : base_("tavo-small-disk") {}
  TempDir base_;  // outlives the mount: it is removed after the unmount above
  bool mounted_ = false;
};

}  // namespace tavo::test

/// `var` = a mounted SmallDisk, or the test is skipped with the reason.
#define TAVO_SMALL_DISK_OR_SKIP(var)                                   \
  std::string var##_why;                                               \
  auto var = ::tavo::test::SmallDisk::mount(var##_why);                \
  if (!var) GTEST_SKIP() << var##_why

#pragma once
// One running program per data directory. The first start holds an exclusive lock on
// "instance.lock" in the data directory for the life of its process (the kernel drops it
// when the process ends, however it ends); a later start that finds it held hands its
// launch link, QR sign-in link and package files to the running one through the wake-up
// request files and ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/startup/wake_request.hpp"
#include "base/result.hpp"

namespace tavo::app::startup {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

/// The held lock; dropping it releases the lock (the file stays).
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

/// Another process holds the data directory.
struct HeldElsewhere {};

/// Takes the lock of `data_dir` without waiting: the lock, or HeldElsewhere when another
/// holder has it. The file is created with mode 0600; a link is never followed, and a file
/// that is not a regular file of our own user is refused. Errors ("INSTANCE_LOCK: " and
/// the reason): the file cannot be opened or locked, or is refused.
Result<std::variant<InstanceLock, HeldElsewhere>> acquire_instance_lock(const std::filesystem::path& data_dir);

/// The second start's side: leaves its links and package files for the running instance
/// (wake-up request files) and says what it did in one line for the user: that the program
/// already runs, what it now opens, and that a fresh address of its page follows.
Result<std::string> hand_over_to_running_instance(const std::filesystem::path& data_dir, const WakeRequest& request);

}  // namespace tavo::app::startup

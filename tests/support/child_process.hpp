#pragma once
// Starting a program under test with a bounded life: tests never hang on a child.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavo::test {

class ChildProcess {
 public:
  /// Starts `argv[0]` (a path) with `argv` and the current environment plus `env`
  /// ("NAME=value" entries); its standard output is readable through read_line(). With
  /// `stderr_path`, its standard error goes to that file.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
               std::string stderr_path = {});
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// One line of standard output without its line end, or nothing at end of output or
  /// when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  /// Sends `signal` to the child.
  void signal(int signal);

  /// Waits up to `limit` for the child to end: its raw wait status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

/// The build's folder and the source tree's root.
std::string binary_dir();
std::string source_dir();

}  // namespace tavo::test

#pragma once
// Starting a program under test with a bounded life: tests never hang on a child.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::test {

class ChildProcess {
 public:
  /// Starts `argv[0]` (a path) with `argv` and the current environment plus `env`
  /// ("NAME=value" entries, each replacing an inherited one); its standard output is readable through read_line(). With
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

  /// Standard output up to and including the first `end`, or nothing when the output ends
  /// or `limit` passes first.
  std::optional<std::string> read_through(std::string_view end, std::chrono::milliseconds limit);

  /// All further standard output (a last line without a line end too), up to the end
  /// of output or until `limit` passes; nothing when the limit passes first.
  std::optional<std::string> read_all(std::chrono::milliseconds limit);

  /// Sends `signal` to the child.
  void signal(int signal);

  /// Waits up to `limit` for the child to end: its raw wait status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  enum class Read { more, end, failed };
  // Appends what the child writes next to the buffer, waiting until `deadline`.
  Read read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

/// What a finished program printed and how it ended.
struct ProgramOutput {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
};

/// Runs `argv` (argv[0] a path) to its end within `limit`: its output and exit code, or
/// nothing when it could not start or did not end in time (it is killed then).
std::optional<ProgramOutput> run_program(std::vector<std::string> argv,
                                         std::chrono::milliseconds limit,
                                         std::string stderr_path = {});

/// What a program printed, line by line (without line ends; no empty last line).
inline std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

/// The build's folder and the source tree's root.
std::string binary_dir();
std::string source_dir();

}  // namespace tavo::test

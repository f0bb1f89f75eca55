#pragma once
// The platform terminal back end: what creates a pseudo-terminal with its child process,
// reads its output, tells its foreground command and answers the multiplexer probe. The
// session manager holds only these interfaces; each platform supplies one back end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "remote/pty/mux.hpp"

namespace tavo::remote::pty {

/// A live terminal. Every call may come from any thread, with no manager lock held.
class NativePtyControl {
 public:
  virtual ~NativePtyControl() = default;
  /// Delivers input bytes to the terminal.
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> resize(std::uint16_t cols, std::uint16_t rows, std::uint16_t pixel_width,
                              std::uint16_t pixel_height) = 0;
  /// `code` is a terminal signal code: 1 interrupt, 2 terminate, 3 kill, 4 stop, 5 hang-up.
  virtual Result<void> signal(std::uint8_t code) = 0;
  /// Tells the terminal its new name.
  virtual void set_title(std::string_view title) = 0;
  /// Ends the terminal; `force` kills at once instead of asking the process to end.
  virtual void close(bool force) = 0;
};

/// How a process in a terminal ended.
struct PtyExit {
  std::optional<std::int32_t> code;  // exit status; 128 + signal number when killed
  std::string reason;
};

/// The output side of a terminal, used by its reader thread only.
class PtyOutput {
 public:
  virtual ~PtyOutput() = default;
  struct Read {
    std::size_t bytes = 0;  // bytes placed at the start of the buffer
    bool ended = false;     // the process ended and its last output has been read
  };
  /// Waits at most `wait` for output, then reads what is there into `buffer`.
  virtual Read read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
  /// How the process ended; called once `read` reported the end.
  virtual PtyExit exit_status() = 0;
  /// The session was closed before its process ended: makes sure it ends (asking first,
  /// then killing after a grace period) and reaps it. Bounded in time.
  virtual void reap() = 0;
};

/// What a new terminal runs. Sizes are already clamped by the manager.
struct PtySpawnRequest {
  std::optional<std::string> shell;  // path or name; none: the platform's default
  std::optional<std::string> cwd;    // none or empty: the user's home
  std::map<std::string, std::string> env;  // added to the host's environment
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct SpawnedPty {
  std::shared_ptr<NativePtyControl> control;
  std::unique_ptr<PtyOutput> output;
  std::uint32_t pid = 0;
  std::string shell;  // the shell actually started
  std::string cwd;    // the directory it started in
};

class PtyBackend {
 public:
  virtual ~PtyBackend() = default;
  /// Creates a terminal running the requested shell, or an error text.
  virtual Result<SpawnedPty> spawn_native_pty(const PtySpawnRequest& request) = 0;
  /// The name of the terminal's foreground command, or `fallback` when it cannot tell.
  virtual std::string probe_foreground_cmd(std::uint32_t pid, std::string_view fallback) = 0;
  /// Opens a window of the host's own desktop onto session `term_id`.
  virtual Result<std::string> open_local_co_view(std::string_view term_id,
                                                 const std::filesystem::path& mux_dir) = 0;
  /// What terminal facilities the host offers, for the multiplexer in `mux_dir`.
  virtual TerminalMuxInfo probe_mux_info(const std::filesystem::path& mux_dir) = 0;
};

/// The back end of phone platforms, which have no terminals: every creation and co-view
/// is refused with the platform's fixed texts.
std::shared_ptr<PtyBackend> mobile_pty_backend();
/// Real pseudo-terminals of a Linux host.
std::shared_ptr<PtyBackend> linux_pty_backend();
/// The back end for host platform `platform` ("linux": real terminals; every other name,
/// this build's "ios" among them: the refusals).
std::shared_ptr<PtyBackend> pty_backend_for_platform(std::string_view platform);

}  // namespace tavo::remote::pty

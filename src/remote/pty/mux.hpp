#pragma once
// The local terminal multiplexer "tavo-mux": its private directory and socket path, the
// probe of what terminal facilities the host has, and the command-line style operations
// on local multiplexer sessions (refusals on platforms without a Unix multiplexer).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo::remote::pty {

/// The probe's report.
struct TerminalMuxInfo {
  std::string backend;  // name of the terminal back end, or "unsupported"
  std::filesystem::path socket_path;
  std::vector<std::string> available_shells;
  std::string default_shell;
  std::optional<std::string> version;
  std::optional<std::string> detail;  // a further note (why the directory is not usable)
  bool supports_local_co_view = false;

  friend bool operator==(const TerminalMuxInfo&, const TerminalMuxInfo&) = default;
};

inline constexpr std::string_view kMuxDirName = "tavo-mux";
inline constexpr std::string_view kMuxSocketName = "tavo-mux.sock";
inline constexpr std::string_view kUnsupportedMuxBackend = "unsupported";

/// Where the default multiplexer directory is looked for.
struct MuxDirEnv {
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> home;             // HOME
  std::filesystem::path temp_dir;              // the system's temporary directory
  uid_t euid = 0;

  /// The process's own values.
  static MuxDirEnv current();
};

/// The multiplexer directory: `base`/tavo-mux with a base; else XDG_RUNTIME_DIR/tavo-mux
/// when that is set to an absolute path (a per-user directory no one else can enter);
/// else HOME/.tavovm/tavo-mux; else the temporary directory's tavo-mux-<euid>.
std::filesystem::path resolve_default_mux_dir(const std::optional<std::filesystem::path>& base,
                                              const MuxDirEnv& env);
std::filesystem::path resolve_default_mux_dir(
    const std::optional<std::filesystem::path>& base = std::nullopt);

/// Creates the directory (missing parents with the usual mode, the directory itself 0700)
/// and then checks what is there: a real directory, not a link, owned by the effective
/// user; wider permissions are narrowed to 0700. An error text when the directory cannot
/// be made safe (it must not be used then).
Result<void> ensure_private_mux_dir(const std::filesystem::path& dir);

/// The probe as platforms without terminals answer it: back end "unsupported", the socket
/// path under `dir` (the default directory when none), nothing else.
TerminalMuxInfo probe_terminal_mux_info(const std::optional<std::filesystem::path>& dir = std::nullopt);

/// A local multiplexer session name: 1 to 64 ASCII letters, digits, '-' and '_'.
bool is_valid_mux_session_name(std::string_view name);

/// The local multiplexer operations of this build, which has no Unix multiplexer.
bool cli_local_mux_has();
Result<void> cli_local_mux_kill(std::string_view session_name);
Result<void> cli_local_mux_rename(std::string_view session_name);
/// `in_mux_env` is the value of TAVO_IN_MUX, if set.
Result<void> cli_local_mux_new_or_attach(const std::optional<std::string>& in_mux_env);
Result<void> cli_local_mux_new_or_attach();
Result<std::string> open_local_terminal_co_view_in_dir();

}  // namespace tavo::remote::pty

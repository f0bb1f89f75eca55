// The multiplexer directory and the local multiplexer operations.

#include "remote/pty/mux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/unique_fd.hpp"

namespace tavo::remote::pty {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string os_error_text(int err) { return std::strerror(err); }

}  // namespace

MuxDirEnv MuxDirEnv::current() {
  MuxDirEnv env;
  env.xdg_runtime_dir = env_value("XDG_RUNTIME_DIR");
  env.home = env_value("HOME");
  std::error_code ec;
  env.temp_dir = fs::temp_directory_path(ec);
  if (ec) env.temp_dir = "/tmp";
  env.euid = ::geteuid();
  return env;
}

fs::path resolve_default_mux_dir(const std::optional<fs::path>& base, const MuxDirEnv& env) {
  if (base) return *base / kMuxDirName;
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() && env.xdg_runtime_dir->front() == '/')
    return fs::path(*env.xdg_runtime_dir) / kMuxDirName;
  if (env.home) return fs::path(*env.home) / ".tavovm" / kMuxDirName;
  return env.temp_dir / ("tavo-mux-" + std::to_string(env.euid));
}

fs::path resolve_default_mux_dir(const std::optional<fs::path>& base) {
  return resolve_default_mux_dir(base, MuxDirEnv::current());
}

Result<void> ensure_private_mux_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create terminal multiplexer directory " + dir.string() + ": " +
                os_error_text(errno));
  // Check the directory itself, never what a link in its place points to.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return fail("terminal multiplexer directory " + dir.string() + " is not a directory: " +
                os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return fail("cannot inspect terminal multiplexer directory " + dir.string() + ": " +
                os_error_text(errno));
  if (st.st_uid != ::geteuid())
    return fail("terminal multiplexer directory " + dir.string() + " belongs to user " +
                std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return fail("cannot restrict terminal multiplexer directory " + dir.string() + ": " +
                os_error_text(errno));
  return {};
}

TerminalMuxInfo probe_terminal_mux_info(const std::optional<fs::path>& dir) {
  TerminalMuxInfo info;
  info.backend = std::string(kUnsupportedMuxBackend);
  info.socket_path = (dir ? *dir : resolve_default_mux_dir()) / kMuxSocketName;
  return info;
}

bool is_valid_mux_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool cli_local_mux_has() { return false; }

Result<void> cli_local_mux_kill(std::string_view session_name) {
  if (!is_valid_mux_session_name(session_name)) return fail("invalid session id");
  return fail("local mux kill requires Unix tavo-mux");
}

Result<void> cli_local_mux_rename(std::string_view session_name) {
  if (!is_valid_mux_session_name(session_name)) return fail("invalid session id");
  return fail("local mux rename requires Unix tavo-mux");
}

Result<void> cli_local_mux_new_or_attach(const std::optional<std::string>& in_mux_env) {
  if (in_mux_env && *in_mux_env == "1")
    return fail("Local terminal operations are not allowed inside an active TaVo mux session");
  return fail("local mux attach requires Unix tavo-mux");
}

Result<void> cli_local_mux_new_or_attach() {
  return cli_local_mux_new_or_attach(env_value("TAVO_IN_MUX"));
}

Result<std::string> open_local_terminal_co_view_in_dir() {
  return fail("local terminal co-viewing is unavailable on mobile OS");
}

}  // namespace tavo::remote::pty

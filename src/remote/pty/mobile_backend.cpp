// The terminal back end of phone platforms: they have no terminals.

#include "remote/pty/native_pty.hpp"

namespace tavo::remote::pty {
namespace {

class MobilePtyBackend final : public PtyBackend {
 public:
  Result<SpawnedPty> spawn_native_pty(const PtySpawnRequest&) override {
    return fail("PLATFORM_CAP_UNSUPPORTED: interactive PTY server is not supported on mobile sandbox");
  }
  std::string probe_foreground_cmd(std::uint32_t, std::string_view fallback) override {
    return std::string(fallback);
  }
  Result<std::string> open_local_co_view(std::string_view, const std::filesystem::path&) override {
    return open_local_terminal_co_view_in_dir();
  }
  TerminalMuxInfo probe_mux_info(const std::filesystem::path& mux_dir) override {
    return probe_terminal_mux_info(mux_dir);
  }
};

}  // namespace

std::shared_ptr<PtyBackend> mobile_pty_backend() {
  static const auto backend = std::make_shared<MobilePtyBackend>();
  return backend;
}

std::shared_ptr<PtyBackend> pty_backend_for_platform(std::string_view platform) {
  return platform == "linux" ? linux_pty_backend() : mobile_pty_backend();
}

}  // namespace tavo::remote::pty

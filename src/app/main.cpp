// Program entry of tavo-remote.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/app_context.hpp"
#include "app/startup/crash_dialog_flags.hpp"
#include "app/startup/launch_args.hpp"
#include "app/startup/private_data_dir.hpp"
#include "app/startup/ui_update.hpp"
#include "app/version.hpp"
#include "base/runtime.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/vault/data_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace startup = tavo::app::startup;

// A relaunch after an update gives the process it replaces time to end.
constexpr std::chrono::milliseconds kRelaunchPause{650};

// The stop signals are caught before the program announces itself, so a signal sent
// right after the announcement still ends it cleanly.
asio::awaitable<void> announce_and_wait_for_stop(std::filesystem::path data_dir) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  std::printf("tavo-remote: data directory %s\n", data_dir.c_str());
  std::fflush(stdout);
  co_await signals.async_wait(asio::use_awaitable);
}

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  tavo::proto::policy::register_native_build_version(tavo::app::kNativeBuildVersion);
  startup::cleanup_stale_old_executables();

  const std::vector<std::string> args(argv, argv + argc);
  const startup::ScannedArgs scanned = startup::scan_launch_args(args);
  if (scanned.print_help) {
    print(stdout, startup::launch_args_help());
    return 0;
  }
  if (scanned.print_version) {
    print(stdout, tavo::app::kNativeBuildVersion);
    print(stdout, "\n");
    return 0;
  }
  if (scanned.crash_dialog_file) startup::enter_crash_dialog_mode(*scanned.crash_dialog_file);
  if (scanned.relaunch_pause) std::this_thread::sleep_for(kRelaunchPause);

  const auto context = startup::build_application_context_on_thread();
  if (!context) {
    std::fprintf(stderr, "tavo-remote: %s\n", context.error().c_str());
    return tavo::error_code(context.error()) == "CONTEXT_PANIC" ? 101 : 1;
  }

  const auto data_dir = tavo::remote::vault::resolve_remote_data_dir();
  if (auto ready = startup::prepare_private_data_dir(data_dir); !ready) {
    std::fprintf(stderr, "tavo-remote: %s\n", ready.error().c_str());
    return 1;
  }
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  auto runtime = tavo::Runtime::create(workers, "tavo-app-worker");
  if (!runtime) {
    std::fprintf(stderr, "tavo-remote: %s\n", runtime.error().c_str());
    return 1;
  }
  (*runtime)->block_on(announce_and_wait_for_stop(data_dir));
  return 0;
}

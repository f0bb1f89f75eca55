// Program entry of tavo-remote.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "remote/vault/data_dir.hpp"
#include "app/version.hpp"
#include "base/runtime.hpp"
#include "proto/policy/display_version.hpp"

namespace {

namespace asio = boost::asio;

// The stop signals are caught before the program announces itself, so a signal sent
// right after the announcement still ends it cleanly.
asio::awaitable<void> announce_and_wait_for_stop(std::filesystem::path data_dir) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  std::printf("tavo-remote: data directory %s\n", data_dir.c_str());
  std::fflush(stdout);
  co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  tavo::proto::policy::register_native_build_version(tavo::app::kNativeBuildVersion);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%.*s\n", static_cast<int>(tavo::app::kNativeBuildVersion.size()),
                  tavo::app::kNativeBuildVersion.data());
      return 0;
    }
  }

  const auto data_dir = tavo::remote::vault::resolve_remote_data_dir();
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  auto runtime = tavo::Runtime::create(workers, "tavo-app-worker");
  if (!runtime) {
    std::fprintf(stderr, "tavo-remote: %s\n", runtime.error().c_str());
    return 1;
  }
  (*runtime)->block_on(announce_and_wait_for_stop(data_dir));
  return 0;
}

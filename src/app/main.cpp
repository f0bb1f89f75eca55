// Program entry of tavo-remote.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/base/crash_dialog_flags.hpp"
#include "app/base/version.hpp"
#include "app/commands/async_body.hpp"
#include "app/commands/body_registry.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/shell_bridge.hpp"
#include "app/commands/ui_update.hpp"
#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway_switch.hpp"
#include "app/agent/stdio_bridge.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/embedded_frontend.hpp"
#include "app/shell/launch_address.hpp"
#include "app/shell/shell_events.hpp"
#include "app/shell/web_shell.hpp"
#include "app/startup/cloud_config.hpp"
#include "app/startup/device_identity.hpp"
#include "app/startup/launch_args.hpp"
#include "app/startup/private_data_dir.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/setup_services.hpp"
#include "app/startup/single_instance.hpp"
#include "app/startup/wake_request.hpp"
#include "base/cpu_count.hpp"
#include "base/runtime.hpp"
#include "crash/guard.hpp"
#include "diag/diag_log.hpp"
#include "platform/device_bridge.hpp"
#include "proto/policy/display_version.hpp"
#include "remote/cloud/trust_config.hpp"
#include "remote/vault/data_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace app = tavo::app;
namespace commands = tavo::app::commands;
namespace shell = tavo::app::shell;
namespace startup = tavo::app::startup;

// A relaunch after an update gives the process it replaces time to end.
constexpr std::chrono::milliseconds kRelaunchPause{650};

// The stop signals are caught before the program announces itself, so a signal sent
// right after the announcement still ends it cleanly. The setup step runs here, on the
// main thread, with the runtime's workers already running; the program then waits.
asio::awaitable<void> run_until_stopped(tavo::Runtime& runtime, const shell::ApplicationContext& context,
                                        std::filesystem::path data_dir, startup::LaunchContext launch) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  std::printf("tavo-remote: data directory %s\n", data_dir.c_str());
  std::fflush(stdout);
  std::shared_ptr<app::AppEvents> events = std::make_shared<startup::LoggedAppEvents>(stdout);
  // Without its window the program still hosts and still ends on request: a shell that
  // cannot start is said, not fatal.
  // The page may call commands as soon as the shell listens; those taking the state wait
  // for the setup step to hand it over.
  auto handles = std::make_shared<tavo::app::commands::CommandHandles>();
  shell::WebShellOptions shell_options;
  shell_options.commands = tavo::app::commands::make_shell_command_handler(
      runtime.executor(), std::make_shared<const tavo::app::commands::CommandDispatcher>(
                              handles, tavo::app::commands::built_sync_bodies(),
                              tavo::app::commands::built_async_bodies()));
  shell_options.new_address_command = shell::new_address_command_of_this_run(data_dir);
  auto shell = shell::start_web_shell(runtime.executor(), context, std::move(shell_options));
  std::shared_ptr<shell::ShellAppEvents> shell_events;
  if (shell) {
    shell_events = std::make_shared<shell::ShellAppEvents>(events, *shell);
    events = shell_events;
  } else {
    std::fprintf(stderr, "tavo-remote: %s\n", shell.error().c_str());
  }
  handles->set_app(events);
  handles->set_frame_server_starter(
      [&runtime, origins = shell ? shell->origins() : std::vector<std::string>{}](
          const std::shared_ptr<tavo::app::RemoteAppState>& state) {
        return startup::spawn_frame_ws_server_for(runtime, state, origins);
      });
  handles->set_mcp_gateway_starter(
      [origins = shell ? shell->origins() : std::vector<std::string>{}](
          const std::shared_ptr<tavo::app::RemoteAppState>& state) {
        return startup::spawn_mcp_gateway_for(state, origins);
      });
  // A command that ends the run (dismissing the report of a run that only shows a crash
  // report) takes the stop request's road, a moment later so that its own answer reaches
  // the page first; the signal set above holds a signal that arrives before its wait
  // starts.
  handles->set_quit_requester([ex = runtime.executor()] {
    auto delay = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(250));
    delay->async_wait([delay](const boost::system::error_code&) { ::kill(::getpid(), SIGTERM); });
  });
  startup::ProgramSetupServices services(runtime, events, data_dir);
  if (shell) {
    services.set_frame_page_origins(shell->origins());
    // A second start asks for the way back to the page: a fresh address, said and opened
    // as at the start.
    services.set_page_announcer([page = *shell, data_dir]() mutable {
      return shell::announce_launch_address(page, stdout, data_dir);
    });
  }
  startup::run_setup_step(services, std::move(launch));
  handles->set_state(services.managed_state());
  // The settings that started over at this start, with where the damaged files went.
  for (const auto& kept : tavo::kept_aside_files(data_dir)) {
    std::fprintf(stderr, "%s\n", startup::kept_aside_notice(kept).c_str());
  }
  const std::string ready = startup::readiness_line(services.readiness());
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);
  if (shell) {
    if (auto said = shell::announce_launch_address(*shell, stdout, data_dir); !said)
      std::fprintf(stderr, "tavo-remote: %s\n", said.error().c_str());
  }
  co_await signals.async_wait(asio::use_awaitable);
  if (shell) {
    shell->stop();
    shell_events->detach_shell();
  }
  // Requests still under way must not keep the state and the event sink past this run.
  handles->set_state(nullptr);
  handles->set_app(nullptr);
  handles->set_frame_server_starter(nullptr);
  handles->set_mcp_gateway_starter(nullptr);
  handles->set_quit_requester(nullptr);
  services.stop_hosting();
}

// The run is over: every thread ends before what it uses goes. The runtime's tasks use the
// device services, and the services' threads (the screen recorder above all, which writes
// into the capture's picture) use state that static destruction would free under them.
void end_the_run(std::unique_ptr<tavo::Runtime> runtime, const std::filesystem::path& data_dir) {
  runtime.reset();  // joins its workers and pools, then drops the tasks left
  tavo::platform::bridge::shutdown_device_services();
  tavo::diag::shutdown_diagnostic_logger();
  shell::remove_launch_page(data_dir);
  // A run that ends on request leaves nothing for the next start to report.
  tavo::crash::mark_clean_process_exit(data_dir);
}

// The second start: hands its links and packages to the running program and asks it for
// a fresh address of its page, which both print. Its exit status.
int hand_over(const std::filesystem::path& data_dir, const startup::LaunchContext& launch) {
  startup::WakeRequest request{.launch = launch.launch_uri, .qr_login = launch.qr_login_uri,
                               .packages = launch.package_paths};
  const auto page_request = startup::new_page_request_id();
  if (page_request) request.page_request = *page_request;
  const auto said = startup::hand_over_to_running_instance(data_dir, request);
  if (!said) {
    std::fprintf(stderr, "tavo-remote: %s\n", said.error().c_str());
    return 1;
  }
  std::printf("%s\n", said->c_str());
  std::fflush(stdout);
  if (!page_request) {
    std::fprintf(stderr, "tavo-remote: %s\n", page_request.error().c_str());
    return 1;
  }
  const auto address = startup::await_wake_reply(data_dir, *page_request);
  if (!address) {
    std::fprintf(stderr, "tavo-remote: %s\n", address.error().c_str());
    return 1;
  }
  std::printf("Open %s\n", address->c_str());
  return 0;
}

// "--mcp": an MCP server on standard input and output beside the running program. It takes
// no part in the single instance and starts none of the program's services; its standard
// output carries reply lines only, anything else printed goes to standard error.
int run_mcp_bridge(const std::optional<std::string>& credential_notice,
                   std::shared_ptr<tavo::app::McpOneTimePins> one_time_pins) {
  const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "tavo-remote --mcp: standard output cannot be set aside\n");
    return 1;
  }
  const auto data_dir = tavo::remote::vault::resolve_remote_data_dir();
  if (auto ready = startup::prepare_private_data_dir(data_dir); !ready) {
    std::fprintf(stderr, "tavo-remote: %s\n", ready.error().c_str());
    return 1;
  }
  tavo::diag::init_diagnostic_logger(tavo::app::kAppName, tavo::proto::policy::app_display_version(), data_dir);
  if (credential_notice) {
    tavo::diag::record_diag(tavo::diag::DiagLevel::warn, "mcp.bridge", *credential_notice);
    std::fprintf(stderr, "%s\n", credential_notice->c_str());
  }
  const int status = tavo::app::agent::run_mcp_stdio_bridge(
      data_dir, {.output_fd = replies, .one_time_pins = std::move(one_time_pins)});
  tavo::diag::shutdown_diagnostic_logger();
  return status;
}

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  tavo::proto::policy::register_native_build_version(tavo::proto::policy::kNativeBuildVersion);
  commands::cleanup_stale_old_executables();

  const std::vector<std::string> args(argv, argv + argc);
  const startup::ScannedArgs scanned = startup::scan_launch_args(args);
  for (const std::string& ignored : scanned.ignored_options)
    std::fprintf(stderr, "%s\n", startup::ignored_option_notice(ignored).c_str());
  if (scanned.print_help) {
    print(stdout, startup::launch_args_help());
    return 0;
  }
  if (scanned.print_version) {
    print(stdout, tavo::proto::policy::kNativeBuildVersion);
    print(stdout, "\n");
    return 0;
  }
  // The bridge's credential leaves the environment before any thread can read it.
  std::optional<std::string> credential_notice;
  const auto one_time_pins = std::make_shared<tavo::app::McpOneTimePins>();
  if (scanned.mcp_bridge) credential_notice = tavo::app::mcp::take_mcp_credential_from_environment(*one_time_pins);
  // Trust is settled before anything can reach a cloud; a configuration that does not read
  // ends the start rather than running with a default.
  if (auto trust = startup::apply_cloud_trust_configuration(scanned.cloud_config_file,
                                                            std::getenv(tavo::remote::cloud::kCloudConfigEnv.data()));
      !trust) {
    std::fprintf(stderr, "tavo-remote: %s\n", trust.error().c_str());
    return 2;
  }
  if (scanned.mcp_bridge) return run_mcp_bridge(credential_notice, one_time_pins);
  if (scanned.crash_dialog_file) app::enter_crash_dialog_mode(*scanned.crash_dialog_file);
  if (scanned.relaunch_pause) std::this_thread::sleep_for(kRelaunchPause);

  const auto context = shell::build_application_context_on_thread(
      [] { return shell::generate_application_context(shell::embedded_frontend()); });
  if (!context) {
    std::fprintf(stderr, "tavo-remote: %s\n", context.error().c_str());
    return tavo::error_code(context.error()) == "CONTEXT_PANIC" ? 101 : 1;
  }

  const auto data_dir = tavo::remote::vault::resolve_remote_data_dir();
  if (auto ready = startup::prepare_private_data_dir(data_dir); !ready) {
    std::fprintf(stderr, "tavo-remote: %s\n", ready.error().c_str());
    return 1;
  }
  // A run that only shows a crash report takes no part in the single instance: it starts
  // no service and hands nothing over, and the instance it reports on has ended.
  std::optional<startup::InstanceLock> instance;
  if (!scanned.context.crash_dialog) {
    auto lock = startup::acquire_instance_lock(data_dir);
    if (!lock) {
      std::fprintf(stderr, "tavo-remote: %s\n", lock.error().c_str());
      return 1;
    }
    if (std::holds_alternative<startup::HeldElsewhere>(*lock)) return hand_over(data_dir, scanned.context);
    instance.emplace(std::move(std::get<startup::InstanceLock>(*lock)));
    // Before anything is announced: a device that could not store who it is would be a
    // stranger to every controller at its next start.
    if (auto stored = startup::store_device_identity(data_dir); !stored) {
      std::fprintf(stderr, "tavo-remote: %s\n", stored.error().c_str());
      return 1;
    }
  }
  // One worker per processor this process may use (its affinity and cgroup limit), not per
  // processor of the machine.
  const unsigned workers = std::max(2u, tavo::usable_cpus());
  auto runtime = tavo::Runtime::create(workers, "tavo-app-worker");
  if (!runtime) {
    std::fprintf(stderr, "tavo-remote: %s\n", runtime.error().c_str());
    return 1;
  }
  (*runtime)->block_on(run_until_stopped(**runtime, *context, data_dir, scanned.context));
  end_the_run(std::move(*runtime), data_dir);
  return 0;
}

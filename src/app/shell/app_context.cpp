#include "app/shell/app_context.hpp"

#include <exception>
#include <future>
#include <utility>

#include "app/base/version.hpp"
#include "base/thread.hpp"
#include "proto/policy/display_version.hpp"

namespace tavo::app::shell {

ApplicationContext generate_application_context(shell::EmbeddedFrontend frontend) {
  return {.app_name = std::string(kAppName),
          .version = proto::policy::app_display_version(),
          .config = shell::make_application_config(),
          .package_info = shell::make_package_info(),
          .default_window_icon = shell::default_window_icon_rgba(),
          .frontend = frontend,
          .access = shell::CommandAccessTable::built_in()};
}

Result<ApplicationContext> build_application_context_on_thread(
    std::function<ApplicationContext()> build) {
  std::promise<Result<ApplicationContext>> done;
  auto result = done.get_future();
  const bool started = start_detached_thread(
      "tavo-context", kContextThreadStackBytes,
      [build = std::move(build), done = std::move(done)]() mutable {
        try {
          done.set_value(build());
        } catch (const std::exception& e) {
          done.set_value(fail(
              std::string("CONTEXT_PANIC: the generated context panicked during its creation: ") +
              e.what()));
        } catch (...) {
          done.set_value(
              fail("CONTEXT_PANIC: the generated context panicked during its creation: unknown"));
        }
      });
  if (!started) return fail("CONTEXT_THREAD: unable to create thread with 8MiB stack");
  return result.get();
}

}  // namespace tavo::app::shell

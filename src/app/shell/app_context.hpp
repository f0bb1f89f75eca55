#pragma once
// The application context the shell starts from. It is built once, at start, on a thread
// of its own: the generated context (configuration and embedded front-end) is large
// enough to need more stack than a default thread has.

#include <cstddef>
#include <functional>
#include <string>

#include "app/shell/access_table.hpp"
#include "app/shell/app_config.hpp"
#include "app/shell/frontend_assets.hpp"
#include "base/result.hpp"

namespace tavo::app::shell {

/// What the shell starts from: fixed when the program is built, never changed after.
struct ApplicationContext {
  std::string app_name;  // the data directory's and the log's name
  std::string version;   // the display version
  shell::ApplicationConfig config;
  shell::PackageInfo package_info;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  shell::EmbeddedFrontend frontend;
  shell::CommandAccessTable access;
};

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

/// The program's own context, serving `frontend` (the build's embedded front-end, from
/// app/shell/embedded_frontend.hpp, where the program links it).
ApplicationContext generate_application_context(shell::EmbeddedFrontend frontend = {});

/// Runs `build` on a thread named "tavo-context" with an 8 MiB stack and waits for
/// it. Errors: "CONTEXT_THREAD: unable to create thread with 8MiB stack";
/// "CONTEXT_PANIC: the generated context panicked during its creation: " and the reason.
Result<ApplicationContext> build_application_context_on_thread(
    std::function<ApplicationContext()> build = [] { return generate_application_context(); });

}  // namespace tavo::app::shell

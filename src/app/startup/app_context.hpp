#pragma once
// The application context the shell starts from. It is built once, at start, on a thread
// of its own: the generated context (configuration and embedded front-end) is large
// enough to need more stack than a default thread has.

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace tavo::app::startup {

/// What the shell starts from; the web shell fills in its configuration and assets.
struct ApplicationContext {
  std::string app_name;
  std::string version;
};

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

/// The program's own context.
ApplicationContext generate_application_context();

/// Runs `build` on a thread named "tavo-context" with an 8 MiB stack and waits for
/// it. Errors: "CONTEXT_THREAD: unable to create thread with 8MiB stack";
/// "CONTEXT_PANIC: the generated context panicked during its creation: " and the reason.
Result<ApplicationContext> build_application_context_on_thread(
    std::function<ApplicationContext()> build = generate_application_context);

}  // namespace tavo::app::startup

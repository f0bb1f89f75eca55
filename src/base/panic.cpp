/*
 * Turns an escaped exception into a PanicInfo and passes it to the installed hook, or to standard
 * error when there is none. The hook is shared under a mutex and the scrubber through an atomic
 * pointer, so both can be replaced while other threads report.
 */
#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "base/thread_name.hpp"

namespace tavo {
namespace {

std::atomic<StderrScrubber> g_stderr_scrubber{nullptr};
std::mutex g_hook_mutex;
std::shared_ptr<const PanicHook> g_hook;  // copied out under the lock, called outside it

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  // An empty hook is stored as null, which brings back the default report.
  auto next = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mutex);
  auto previous = std::exchange(g_hook, std::move(next));
  return previous ? *previous : PanicHook{};
}

void set_stderr_scrubber(StderrScrubber scrubber) noexcept {
  g_stderr_scrubber.store(scrubber, std::memory_order_release);
}

void print_panic_report(const PanicInfo& info) noexcept {
  try {
    const StderrScrubber scrub = g_stderr_scrubber.load(std::memory_order_acquire);
    auto clean = [scrub](const std::string& text) { return scrub ? scrub(text) : text; };
    // The cleaned strings are temporaries that live until the end of this statement, so their
    // c_str() pointers hold for the whole call.
    std::fprintf(stderr, "tavo: panic in %s (thread %s): %s\n", clean(info.location).c_str(),
                 clean(info.thread_name).c_str(), clean(info.message).c_str());
  } catch (...) {
    // Out of memory: the report is lost, the process goes on.
  }
}

std::string describe_exception(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined, so it is answered before the rethrow that
  // reveals the exception's type.
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-standard exception";
  }
}

void report_panic(std::exception_ptr error, std::string_view location) noexcept {
  try {
    PanicInfo info{describe_exception(error), std::string(location), current_thread_name()};
    std::shared_ptr<const PanicHook> hook;
    {
      // The lock covers only the pointer copy: a hook may call set_panic_hook itself without
      // deadlock, and the copy keeps it alive if it is replaced meanwhile.
      std::lock_guard lock(g_hook_mutex);
      hook = g_hook;
    }
    if (hook && *hook) {
      (*hook)(info);
    } else {
      print_panic_report(info);
    }
  } catch (...) {
    // A failing hook must not turn one panic into a process abort.
  }
}

}  // namespace tavo

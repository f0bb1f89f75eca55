#include "base/thread.hpp"

#include <pthread.h>

#include <exception>
#include <memory>

#include "base/panic.hpp"
#include "base/signal_stack.hpp"
#include "base/thread_name.hpp"

namespace tavo {
namespace {

struct ThreadStart {
  std::string name;
  ThreadBody body;
};

void run_program_thread(ThreadStart& start) noexcept {
  if (!start.name.empty()) set_current_thread_name(start.name);
  install_signal_stack_for_current_thread();
  try {
    start.body();
  } catch (...) {
    report_panic(std::current_exception(), start.name.empty() ? current_thread_name() : start.name);
  }
}

void* run_detached(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  run_program_thread(*start);
  return nullptr;
}

}  // namespace

std::thread start_thread(std::string name, ThreadBody body) {
  return std::thread([start = ThreadStart{std::move(name), std::move(body)}]() mutable {
    run_program_thread(start);
  });
}

bool start_detached_thread(std::string name, std::size_t stack_bytes, ThreadBody body) noexcept {
  std::unique_ptr<ThreadStart> start;
  try {
    start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  } catch (...) {
    return false;
  }
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  if (stack_bytes != 0) ::pthread_attr_setstacksize(&attr, stack_bytes);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attr, &run_detached, start.get()) == 0;
  if (started) start.release();  // the thread owns it now
  ::pthread_attr_destroy(&attr);
  return started;
}

}  // namespace tavo

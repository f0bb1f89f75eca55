#pragma once
// The asynchronous runtime: an io_context driven by worker threads, plus the
// notion of a "current" runtime per thread, which spawn_detached asks for.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tavo {

namespace asio = boost::asio;

class Runtime {
 public:
  /// Starts `workers` threads running the I/O context. Fails (and starts nothing) when
  /// the operating system refuses a thread.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers,
                                                 std::string worker_name = "tavo-rt-worker");

  /// Drop: stops the context, joins the workers and the pools, then destroys the
  /// tasks that did not finish (their coroutine frames unwind; none resumes again). The
  /// context itself stays while a share of it is held (context_share below).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  asio::any_io_executor executor();

  /// Starts `work` as a detached task on a strand of its own; an exception that escapes it
  /// is reported through the panic hook and ends only that task.
  void spawn(asio::awaitable<void> work);

  /// Drives `work` to completion on the calling thread (its own steps run here; what it
  /// spawns runs on the workers). This runtime is current on the calling thread meanwhile.
  /// An exception escaping the work is rethrown.
  void block_on(asio::awaitable<void> work);

  template <class T>
  T block_on(asio::awaitable<T> work) {
    std::optional<T> out;
    block_on([](asio::awaitable<T> w, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(w));
    }(std::move(work), out));
    return std::move(*out);
  }

  /// The pool for blocking calls (file and DNS work), created on first use. Throws
  /// std::system_error when not even one of its threads can be started.
  asio::thread_pool& blocking_pool();

  /// The pool for encoding (processor work that must keep pace with capture), apart from
  /// the blocking pool so that neither can hold up the other; created on first use, throws
  /// like blocking_pool.
  asio::thread_pool& encode_pool();

  /// The runtime current on the calling thread, or nullptr.
  static Runtime* current();

  /// Makes a runtime current on the calling thread for the guard's lifetime.
  class Enter {
   public:
    explicit Enter(Runtime* rt);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  Runtime();
  /// A thread of this runtime: named, with a signal stack and this runtime current.
  std::thread owned_thread(std::string name, std::function<void()> body);
  struct LazyPool;
  struct State;
  std::shared_ptr<State> state_;
};

/// A share of the I/O context beneath `ex`, when a Runtime made it (empty otherwise). While
/// it is held, the context's strands, timers and sockets may still be destroyed after the
/// runtime has ended: nothing runs on them any more, but what they return to on their way
/// out is still there. An object that owns such parts and may outlive the runtime its
/// holder made it on takes a share first and lets it go last.
std::shared_ptr<const void> context_share(const asio::any_io_executor& ex);

/// Starts a piece of background work and forgets it.
/// - On a thread where a runtime is current, `work` becomes a detached task of that
///   runtime; `name` is unused.
/// - Elsewhere, a new detached thread named `name` (2 MiB stack) builds its own runtime
///   with two workers, drives `work` to completion, drops the runtime and ends.
/// Never reports a failure: if no thread or runtime can be had, the work is dropped.
/// `work` must own everything it uses, and create sockets and timers only once running.
void spawn_detached(std::string_view name, asio::awaitable<void> work);

namespace detail {
using RuntimeFactory = Result<std::unique_ptr<Runtime>> (*)(unsigned workers);
/// spawn_detached with the runtime construction of the thread path replaced (for tests).
void spawn_detached_with(std::string_view name, asio::awaitable<void> work,
                         RuntimeFactory factory);
}  // namespace detail

}  // namespace tavo

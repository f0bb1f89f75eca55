#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <mutex>
#include <system_error>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "base/thread_name.hpp"

namespace tavo {
namespace {

thread_local Runtime* t_current = nullptr;

constexpr std::size_t kSpawnStackBytes = 2 * 1024 * 1024;
constexpr unsigned kSpawnWorkers = 2;
// Blocking calls wait on peers and disks, not on the processor: more threads than cores.
constexpr std::size_t kBlockingThreads = 8;
// Encoding keeps the processor busy: a few threads (the encoder may thread itself too).
constexpr std::size_t kEncodeThreads = 4;

}  // namespace

// A pool made on first use whose threads are the runtime's own: they carry a name of ours
// and have the runtime current, instead of inheriting the name of whoever asked first.
struct Runtime::LazyPool {
  LazyPool(std::size_t threads, std::string name) : threads(threads), name(std::move(name)) {}

  asio::thread_pool& get(Runtime& owner) {
    std::call_once(once, [&] {
      pool = std::make_unique<asio::thread_pool>(0);
      try {
        for (std::size_t i = 0; i < threads; ++i)
          attached.push_back(owner.owned_thread(name, [p = pool.get()] { p->attach(); }));
      } catch (const std::system_error&) {
        // Fewer threads than wanted is fine; none at all would leave the work waiting
        // forever, so that fails here (and is tried again on the next call).
        if (attached.empty()) {
          pool.reset();
          throw;
        }
      }
    });
    return *pool;
  }

  void stop() {
    if (!pool) return;
    pool->stop();
    for (auto& t : attached) {
      if (t.joinable()) t.join();
    }
    pool->join();
  }

  const std::size_t threads;
  const std::string name;
  std::once_flag once;
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<std::thread> attached;
};

struct Runtime::State {
  asio::io_context io{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  LazyPool blocking{kBlockingThreads, "tavo-rt-blocking"};
  LazyPool encode{kEncodeThreads, "tavo-rt-encode"};
};

Runtime::Runtime() : state_(std::make_unique<State>()) {}

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers, std::string worker_name) {
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->state_->guard.emplace(rt->state_->io.get_executor());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      rt->state_->workers.push_back(
          rt->owned_thread(worker_name, [raw = rt.get()] { raw->state_->io.run(); }));
    }
  } catch (const std::system_error& e) {
    return fail("RUNTIME_UNAVAILABLE", e.what());  // rt's destructor joins what started
  }
  return rt;
}

Runtime::~Runtime() {
  state_->guard.reset();
  state_->io.stop();
  for (auto& t : state_->workers) {
    if (t.joinable()) t.join();
  }
  state_->blocking.stop();
  state_->encode.stop();
  // Destroying the io_context afterwards destroys the suspended tasks it still holds.
}

std::thread Runtime::owned_thread(std::string name, std::function<void()> body) {
  return start_thread(std::move(name), [this, body = std::move(body)] {
    Enter enter(this);
    body();
  });
}

asio::io_context& Runtime::io() { return state_->io; }

asio::any_io_executor Runtime::executor() { return state_->io.get_executor(); }

void Runtime::spawn(asio::awaitable<void> work) {
  // Each task on a strand of its own: the parts of one task that run side by side (a wait
  // raced against its timer, a parallel group) never run on two workers at once.
  asio::co_spawn(asio::make_strand(state_->io), std::move(work), [](std::exception_ptr error) {
    if (error) report_panic(error, "task");
  });
}

void Runtime::block_on(asio::awaitable<void> work) {
  asio::io_context local(1);
  auto guard = asio::make_work_guard(local);
  std::exception_ptr failure;
  asio::co_spawn(local, std::move(work), [&](std::exception_ptr error) {
    failure = error;
    guard.reset();
  });
  {
    Enter enter(this);
    local.run();
  }
  if (failure) std::rethrow_exception(failure);
}

asio::thread_pool& Runtime::blocking_pool() { return state_->blocking.get(*this); }

asio::thread_pool& Runtime::encode_pool() { return state_->encode.get(*this); }

Runtime* Runtime::current() { return t_current; }

Runtime::Enter::Enter(Runtime* rt) : previous_(std::exchange(t_current, rt)) {}

Runtime::Enter::~Enter() { t_current = previous_; }

namespace detail {
namespace {

/// The body of a unit's own thread. The thread is named only once its runtime is built,
/// so that the runtime's workers never show the unit's name, not even before they rename
/// themselves.
void run_unit(std::string name, asio::awaitable<void> work, RuntimeFactory factory) {
  auto runtime = factory(kSpawnWorkers);
  if (!runtime) return;  // the work is dropped unstarted
  set_current_thread_name(name);
  try {
    (*runtime)->block_on(std::move(work));
  } catch (...) {
    report_panic(std::current_exception(), name);
  }
  runtime->reset();  // cancels the unit's own tasks and joins its workers
}

Result<std::unique_ptr<Runtime>> default_factory(unsigned workers) {
  return Runtime::create(workers);
}

}  // namespace

void spawn_detached_with(std::string_view name, asio::awaitable<void> work,
                         RuntimeFactory factory) {
  if (Runtime* rt = Runtime::current()) {
    rt->spawn(std::move(work));
    return;
  }
  start_detached_thread({}, kSpawnStackBytes,
                        [name = std::string(name), work = std::move(work), factory]() mutable {
                          run_unit(std::move(name), std::move(work), factory);
                        });
}

}  // namespace detail

void spawn_detached(std::string_view name, asio::awaitable<void> work) {
  detail::spawn_detached_with(name, std::move(work), &detail::default_factory);
}

}  // namespace tavo

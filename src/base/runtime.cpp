#include "base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/cpu_count.hpp"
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
// Encoding keeps the processor busy: a few threads (the encoder may thread itself too), never
// more than the processors this process may use.
constexpr std::size_t kEncodeThreads = 4;

}  // namespace

// A pool whose work is destroyed when the runtime ends and the pool itself with the
// runtime's state (see SharedIo below).
class SharedPool : public asio::thread_pool {
 public:
  using asio::thread_pool::thread_pool;
  using asio::thread_pool::shutdown;
};

// A pool made on first use whose threads are the runtime's own: they carry a name of ours
// and have the runtime current, instead of inheriting the name of whoever asked first.
struct Runtime::LazyPool {
  LazyPool(std::size_t threads, std::string name) : threads(threads), name(std::move(name)) {}

  asio::thread_pool& get(Runtime& owner) {
    std::call_once(once, [&] {
      pool = std::make_unique<SharedPool>(0);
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
    pool->shutdown();
  }

  const std::size_t threads;
  const std::string name;
  std::once_flag once;
  std::unique_ptr<SharedPool> pool;
  std::vector<std::thread> attached;
};

// The context's tasks are destroyed when the runtime ends (shutdown), the context itself only
// when its last share goes: a strand or timer destroyed then still finds its services.
class SharedIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// The context runs as if one thread ran it (Asio's hint 1) though several do: a handler
// that a worker's own work made ready (an operation that completed at once, a strand's next
// handler, a timer it cancelled) runs on that worker right after, and no other worker is
// woken for it. Asio otherwise wakes an idle worker, or interrupts the one waiting for
// events, for every handler that finds another queued behind it: two futex calls and two
// context switches per hop, and a connection's steps spread over all workers. The other
// workers still wake for what comes from outside the context (the pools, other threads)
// and run beside the first while work is queued. Long work never runs here (the pools).
constexpr int kConcurrencyHint = 1;

struct Runtime::State {
  SharedIo io{kConcurrencyHint};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  LazyPool blocking{kBlockingThreads, "tavo-rt-blocking"};
  LazyPool encode{std::min<std::size_t>(kEncodeThreads, usable_cpus()), "tavo-rt-encode"};
};

namespace {

// Registered in every runtime's context: the way from an executor back to its runtime's
// state, which owns the context.
struct ShareService : asio::execution_context::service {
  using key_type = ShareService;
  static inline asio::execution_context::id id;
  ShareService(asio::execution_context& ctx, std::weak_ptr<const void> state)
      : asio::execution_context::service(ctx), state(std::move(state)) {}
  // Only ever made with the runtime's state; asked for only where one was made.
  explicit ShareService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  const std::weak_ptr<const void> state;
};

}  // namespace

Runtime::Runtime() : state_(std::make_shared<State>()) {
  asio::make_service<ShareService>(state_->io, std::weak_ptr<const void>(state_));
}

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
  // The suspended tasks go now, with what they hold; the context itself goes with its last
  // share (this one, unless a holder of a part of it still lives).
  state_->io.shutdown();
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

std::shared_ptr<const void> context_share(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<ShareService>(ctx)) return nullptr;
  return asio::use_service<ShareService>(ctx).state.lock();
}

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

/*
 * Runs queued callables one after another on a single thread and lets other threads hand work to
 * it, waiting for the outcome or not. Work goes through Impl::push into a deque guarded by one
 * mutex, and Impl::loop pops it and calls it with that lock released. A waiting caller shares
 * heap-held state with its queued work, so either side may finish first. On the loop's own thread
 * work runs directly, since blocking there would stall the thread that drains the queue.
 */
#include "platform/main_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace tavo::platform {

struct Completion::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool value = false;
  bool abandoned = false;
  std::move_only_function<void(bool)> on_late;
};

void Completion::complete(bool value) {
  std::move_only_function<void(bool)> late;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
    state_->value = value;
    // The waiter sets abandoned under this same mutex, so an answer reaches either the waiter or
    // on_late, not both. The handler is moved out to run unlocked, which lets it call abandoned()
    // without deadlock.
    if (state_->abandoned) late = std::move(state_->on_late);
  }
  state_->cv.notify_all();
  if (late) late(value);
}

bool Completion::abandoned() const {
  std::lock_guard lock(state_->mu);
  return state_->abandoned;
}

struct MainLoop::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LoopWork> queue;
  bool stopping = false;
  std::thread::id loop_id;
  std::thread thread;

  bool push(LoopWork work) {
    {
      std::lock_guard lock(mu);
      // An item being run has already been popped and does not count towards the budget.
      if (stopping || queue.size() >= kQueueBudget) return false;
      queue.push_back(std::move(work));
    }
    cv.notify_one();
    return true;
  }

  // Runs one queued item, waiting for one at most `wait`; false when none came.
  bool run_one(std::chrono::milliseconds wait) {
    LoopWork work;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, wait, [&] { return !queue.empty() || stopping; }) || queue.empty()) return false;
      work = std::move(queue.front());
      queue.pop_front();
    }
    run(work);
    return true;
  }

  static void run(LoopWork& work) {
    // One failing item must not end the loop that every service shares.
    try {
      work();
    } catch (...) {
    }
  }

  void loop() {
    for (;;) {
      LoopWork work;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || stopping; });
        // Stopping alone does not end the thread: it leaves only once the queue is drained.
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      run(work);
    }
  }
};

namespace {
std::atomic<MainLoop*> g_shared_started{nullptr};
}

MainLoop& MainLoop::shared() {
  // Never destroyed, only shut down: a late caller meets a loop that refuses its work
  // rather than a destroyed one.
  static MainLoop* loop = [] {
    auto* made = new MainLoop("tavo-main-loop");
    g_shared_started.store(made, std::memory_order_release);
    return made;
  }();
  return *loop;
}

void MainLoop::shutdown_shared() {
  if (MainLoop* loop = g_shared_started.load(std::memory_order_acquire)) loop->shutdown();
}

MainLoop::MainLoop(const char* thread_name) : impl_(std::make_unique<Impl>()) {
  impl_->thread = start_thread(thread_name, [impl = impl_.get()] { impl->loop(); });
  // Read by the loop only inside queued work, which the queue's lock orders after this.
  impl_->loop_id = impl_->thread.get_id();
}

MainLoop::~MainLoop() { shutdown(); }

void MainLoop::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex, so the loop cannot miss it between testing its predicate and going to
    // sleep.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // After a first join the thread is no longer joinable, so the destructor may follow an explicit
  // shutdown().
  if (impl_->thread.joinable() && !on_loop()) impl_->thread.join();
}

bool MainLoop::on_loop() const { return std::this_thread::get_id() == impl_->loop_id; }

bool MainLoop::run_bounded(std::chrono::milliseconds bound, LoopWork work) {
  if (!work) return false;
  if (on_loop()) {
    Impl::run(work);
    return true;
  }
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because after a time-out this frame is gone while the queued item still locks and
  // signals it.
  auto signal = std::make_shared<Signal>();
  const bool queued = impl_->push([signal, work = std::move(work)]() mutable {
    // run() swallows exceptions, so done is set even when the work throws: true means it ended,
    // not that it succeeded.
    Impl::run(work);
    {
      std::lock_guard lock(signal->mu);
      signal->done = true;
    }
    signal->cv.notify_all();
  });
  if (!queued) return false;
  std::unique_lock lock(signal->mu);
  return signal->cv.wait_for(lock, bound, [&] { return signal->done; });
}

void MainLoop::run_async(LoopWork work) {
  if (!work) return;
  if (on_loop()) {
    Impl::run(work);
    return;
  }
  (void)impl_->push(std::move(work));
}

CompletionAnswer MainLoop::await_completion(std::chrono::milliseconds bound,
                                            std::move_only_function<void(Completion)> start,
                                            std::move_only_function<void(bool)> on_late) {
  auto state = std::make_shared<Completion::State>();
  state->on_late = std::move(on_late);
  // Fixed before queueing, so time spent behind other work counts against the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (on_loop()) {
    start(Completion(state));
    // Keep the loop turning, in short turns, so that work the completion needs still runs.
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->done) break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // complete() signals the state's cv, not the queue's, so an answer from another thread is
      // noticed only when a turn ends. With 50 ms left and no work, the turns last about 20, 20
      // and 10 ms.
      impl_->run_one(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                              std::chrono::milliseconds(20)));
    }
  } else {
    const bool queued = impl_->push([state, start = std::move(start)]() mutable { start(Completion(state)); });
    if (queued) {
      std::unique_lock lock(state->mu);
      state->cv.wait_until(lock, deadline, [&] { return state->done; });
    }
  }
  std::lock_guard lock(state->mu);
  // Tested again under the lock: an answer that slips in just after the deadline still counts as
  // in time. A refused push also ends here, without waiting.
  if (!state->done) {
    state->abandoned = true;
    return {};
  }
  return {true, state->value};
}

}  // namespace tavo::platform

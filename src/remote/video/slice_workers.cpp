#include "remote/video/slice_workers.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace tavo::remote::video {

struct SliceWorkers::State {
  std::mutex mu;
  std::condition_variable job_posted;  // helpers wait here for a job or the stop
  std::condition_variable job_left;    // the caller waits here for helpers inside a job
  std::uint64_t generation = 0;
  bool open = false;  // helpers may still join the current job
  bool stop = false;
  std::size_t inside = 0;  // helpers working on the current job
  Call call = nullptr;
  void* ctx = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;

  void claim_slices() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) call(ctx, i);
  }

  void helper() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mu);
    for (;;) {
      job_posted.wait(lock, [&] { return stop || (open && generation != seen); });
      if (stop) return;
      seen = generation;
      ++inside;
      lock.unlock();
      claim_slices();
      lock.lock();
      if (--inside == 0) job_left.notify_one();
    }
  }
};

SliceWorkers::SliceWorkers(std::size_t helpers, std::string name) : state_(std::make_unique<State>()) {
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      state_->threads.push_back(start_thread(name, [s = state_.get()] { s->helper(); }));
    } catch (const std::system_error&) {
      break;  // the caller works alone or with the helpers it has
    }
  }
}

SliceWorkers::~SliceWorkers() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->job_posted.notify_all();
  for (auto& t : state_->threads) t.join();
}

std::size_t SliceWorkers::helpers() const { return state_->threads.size(); }

void SliceWorkers::run_erased(std::size_t count, Call call, void* ctx) {
  State& s = *state_;
  if (s.threads.empty() || count < 2) {
    for (std::size_t i = 0; i < count; ++i) call(ctx, i);
    return;
  }
  {
    std::lock_guard lock(s.mu);
    s.call = call;
    s.ctx = ctx;
    s.count = count;
    s.next.store(0, std::memory_order_relaxed);
    s.open = true;
    ++s.generation;
  }
  s.job_posted.notify_all();
  s.claim_slices();
  // Every slice is claimed: close the job to late helpers, then wait for those inside,
  // whose slices are already running.
  std::unique_lock lock(s.mu);
  s.open = false;
  s.job_left.wait(lock, [&] { return s.inside == 0; });
}

}  // namespace tavo::remote::video

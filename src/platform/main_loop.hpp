#pragma once
// The thread that device services belong to. On the phone some services may only be used
// from the main thread; on this build one thread of its own ("tavo-main-loop") stands in
// for it, so that every such service runs in one place and in the order it was asked for.
// Callers elsewhere hop to it: the waiting hops give up after a fixed bound and answer a
// fallback (the work itself stays queued and still runs), the others queue and go on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace tavo::platform {

using LoopWork = std::move_only_function<void()>;

/// What a waiting caller learns of a platform completion.
struct CompletionAnswer {
  bool in_time = false;  // the completion came within the bound
  bool value = false;    // its answer (false when it came late)
};

/// One pending platform completion: the answer arrives once, from any thread. A caller
/// that gives up before it arrives never sees it; the late answer then goes to the
/// handler set for that case, so that whatever it started can be undone.
class Completion {
 public:
  /// Delivers the answer; later calls are ignored.
  void complete(bool value);
  /// Whether the waiting caller has given up (work can skip starting then).
  bool abandoned() const;

 private:
  friend class MainLoop;
  struct State;
  explicit Completion(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class MainLoop {
 public:
  /// The process's loop, its thread started on first use.
  static MainLoop& shared();

  /// A loop of its own on a new thread named `thread_name` (tests); its thread ends with it.
  explicit MainLoop(const char* thread_name = "tavo-main-loop");
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  /// Whether the calling thread is the loop's.
  bool on_loop() const;

  /// Runs `work` on the loop and waits for it at most `bound`. On the loop it runs at
  /// once. True when it ran in time; after a time-out it still runs later, and what it
  /// produces is its own to keep. False at once when the queue is full.
  bool run_bounded(std::chrono::milliseconds bound, LoopWork work);

  /// Queues `work` (on the loop: runs it before returning). Dropped when the queue is full.
  void run_async(LoopWork work);

  /// Starts a platform request on the loop and waits for its completion at most `bound`.
  /// `start` receives the completion and may answer at once or hand it to the request.
  /// On the loop the request starts at once and the loop keeps turning while it waits, so
  /// that a completion that needs the loop still arrives. `on_late` receives an answer
  /// that comes after the caller gave up.
  CompletionAnswer await_completion(std::chrono::milliseconds bound, std::move_only_function<void(Completion)> start,
                                    std::move_only_function<void(bool)> on_late = {});

  /// Ends the loop for good: work already queued still runs, later work is refused (a
  /// bounded wait answers false at once, queued work is dropped), and the loop's thread is
  /// joined. The program calls it at its end, once nothing asks the loop any more; never on
  /// the loop itself.
  void shutdown();
  /// shutdown() of the process's loop when it was ever started (none is started for it).
  static void shutdown_shared();

  /// Work waiting in the queue at most (a loop that far behind is stuck).
  static constexpr std::size_t kQueueBudget = 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::platform

#pragma once
// A few threads of one encoder that run the slices of one job beside the caller. Slices
// are claimed one at a time by whoever is free, the caller included, so a helper that is
// slow to wake costs its share of the work and no more: the caller never waits for a slice
// that has not started. One job at a time: one encoder, one calling thread.

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace tavo::remote::video {

class SliceWorkers {
 public:
  /// Starts `helpers` threads named `name` (fewer when the system refuses one; none leaves
  /// the caller alone).
  explicit SliceWorkers(std::size_t helpers, std::string name = "tavo-slices");
  /// Stops and joins the helpers; no job may be running.
  ~SliceWorkers();
  SliceWorkers(const SliceWorkers&) = delete;
  SliceWorkers& operator=(const SliceWorkers&) = delete;

  /// The helper threads running.
  std::size_t helpers() const;

  /// Calls fn(0) .. fn(count - 1), each once, on the caller and the helpers; returns when
  /// every call has returned. `fn` must not throw.
  template <class Fn>
  void run(std::size_t count, Fn&& fn) {
    run_erased(count, [](void* f, std::size_t i) { (*static_cast<std::remove_reference_t<Fn>*>(f))(i); },
               static_cast<void*>(&fn));
  }

 private:
  using Call = void (*)(void*, std::size_t);
  void run_erased(std::size_t count, Call call, void* ctx);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavo::remote::video

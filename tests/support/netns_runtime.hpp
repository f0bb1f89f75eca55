#pragma once
// A runtime whose worker threads live inside a network namespace, so that every socket a
// coroutine on it makes belongs to that namespace.

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"
#include "support/netns.hpp"

namespace tavo::test {

class NsRuntime {
 public:
  explicit NsRuntime(const NetNs& ns) : ns_(ns) {
    ns.run_in([&] { rt_ = std::move(*Runtime::create(2, "tavo-ns-worker")); });
  }

  Runtime& runtime() { return *rt_; }

  /// Drives `work` to its end on a strand of the runtime (inside the namespace).
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::promise<T> done;
    boost::asio::co_spawn(
        boost::asio::make_strand(rt_->executor()),
        [](boost::asio::awaitable<T> w, std::promise<T>& p) -> boost::asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(w);
              p.set_value();
            } else {
              p.set_value(co_await std::move(w));
            }
          } catch (...) {
            p.set_exception(std::current_exception());
          }
        }(std::move(work), done),
        boost::asio::detached);
    return done.get_future().get();
  }

  /// Runs `fn` on a thread in the namespace with this runtime current (spawn_detached
  /// from there lands on it).
  void with_current(const std::function<void()>& fn) {
    ns_.run_in([&] {
      Runtime::Enter enter(rt_.get());
      fn();
    });
  }

 private:
  const NetNs& ns_;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace tavo::test

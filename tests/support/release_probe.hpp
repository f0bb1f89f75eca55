#pragma once
// A handle whose last release asks its owner something from another thread: the owner
// answers at once when its lock is free, and only later when the releasing thread holds
// it. Owners that let go of handles after their lock are checked with it.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace tavo::test {

enum class Release { kNotYet, kLockFree, kLockHeld };

/// A second handle to `held`'s object. Its last release runs `ask` on `owner` from another
/// thread and stores in `seen` whether that was answered within 10 s; it asks nothing once
/// the owner itself is going.
template <class T, class Owner>
std::shared_ptr<T> release_probe(const std::shared_ptr<Owner>& owner, std::shared_ptr<T> held,
                                 std::type_identity_t<std::function<void(Owner&)>> ask,
                                 const std::shared_ptr<std::atomic<Release>>& seen) {
  T* const raw = held.get();
  return std::shared_ptr<T>(
      raw, [held = std::move(held), weak = std::weak_ptr(owner), ask = std::move(ask), seen](T*) {
        auto owner = weak.lock();
        if (!owner) return;
        auto answered = std::make_shared<std::promise<void>>();
        auto answer = answered->get_future();
        // Detached, and holding the owner: under a held lock it can only answer later.
        std::thread([owner = std::move(owner), ask, answered] {
          ask(*owner);
          answered->set_value();
        }).detach();
        const bool in_time = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        seen->store(in_time ? Release::kLockFree : Release::kLockHeld);
      });
}

}  // namespace tavo::test

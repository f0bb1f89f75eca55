#pragma once
// A front-end that records the events raised in it.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/state/app_events.hpp"

namespace tavo::test {

class RecordingEvents : public app::AppEvents {
 public:
  using Event = std::pair<std::string, std::string>;  // name, JSON payload

  void emit(std::string_view event, std::string_view json_payload) override {
    std::lock_guard lock(lock_);
    events_.emplace_back(std::string(event), std::string(json_payload));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(lock_);
    return events_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
};

}  // namespace tavo::test

#pragma once
// Events the native side raises in the front-end. The web shell delivers each one to every
// open window; code below the shell only names the event and hands over its JSON payload.

#include <string_view>

namespace tavo::app {

class AppEvents {
 public:
  virtual ~AppEvents() = default;
  /// Raises `event` with `json_payload` (one JSON value as text) in every window. A window
  /// that cannot take it misses it; nothing is reported back.
  virtual void emit(std::string_view event, std::string_view json_payload) = 0;
};

}  // namespace tavo::app

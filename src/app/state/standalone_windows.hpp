#pragma once
// What each standalone remote window shows, by window label, with its lock inside. The
// host id of a binding may still be empty when the window opens; the first stream recorded
// for the window fills it, and later streams leave it as it is.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

/// What a standalone remote window shows.
struct StandaloneWindowBinding {
  std::string host_id;
};

class StandaloneWindows {
 public:
  /// The window opens showing `host_id` (empty: no host yet), in place of any binding it had.
  void open(std::string_view window_label, std::string_view host_id = {});
  /// A binding of the window that names no host yet is bound to `host_id`; a window without
  /// a binding, or whose binding names a host, stays as it is.
  void fill_host(std::string_view window_label, std::string_view host_id);
  /// The window's binding, if it has one.
  std::optional<StandaloneWindowBinding> binding_of(std::string_view window_label) const;
  /// Every window with its binding.
  std::map<std::string, StandaloneWindowBinding> all() const;
  void close_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, StandaloneWindowBinding, std::less<>> by_window_;
};

}  // namespace tavo::app

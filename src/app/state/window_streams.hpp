#pragma once
// Which host's stream each window of the program shows: window label -> host id, with its
// lock inside. Windows and hosts are matched as given (no trimming).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::app {

class WindowStreams {
 public:
  /// The window now shows `host_id`'s stream.
  void record(std::string_view window_label, std::string_view host_id);
  /// Forgets the window's stream and gives its host id; none when there was none, or when
  /// `expected_host_id` is given and the window shows another host (which stays).
  std::optional<std::string> clear(std::string_view window_label, std::optional<std::string_view> expected_host_id);
  /// Forgets every window's stream of `host_id`.
  void clear_host(std::string_view host_id);
  void clear_all();
  /// The host whose stream the window shows, if any.
  std::optional<std::string> host_of(std::string_view window_label) const;
  /// Every window with its host.
  std::map<std::string, std::string> all() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> by_window_;
};

}  // namespace tavo::app

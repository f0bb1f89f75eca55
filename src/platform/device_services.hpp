#pragma once
// The system side of the small device services (device_bridge.hpp is what the core calls):
// the pasteboard the bridge's clipboard reads through its cache, the application's state
// and its lifecycle notices. On this build the pasteboard is the X server's CLIPBOARD
// selection when DISPLAY names one, else a text in memory with the same behaviour.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

/// A general pasteboard: a text and a change count that every new text raises. Used from
/// the main loop only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual std::int64_t change_count() = 0;
  /// The text it holds, none when it holds none.
  virtual std::optional<std::string> text() = 0;
  /// Places `text` on it; true when it holds it.
  virtual bool set_text(std::string_view text) = 0;
};

/// A pasteboard in memory, with what other applications do to it (tests).
class MemoryPasteboard final : public Pasteboard {
 public:
  MemoryPasteboard();
  std::int64_t change_count() override;
  std::optional<std::string> text() override;
  bool set_text(std::string_view text) override;
  void set_by_other_app(std::optional<std::string> text);
  /// How often its content was read.
  std::uint64_t reads();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Installs the pasteboard of this process (null: the default, made on first use: the X
/// server's when DISPLAY is set and reachable, else one in memory).
void set_pasteboard(std::shared_ptr<Pasteboard> pasteboard);

/// The program ends: the pasteboard in use is dropped (the X server's ends its thread and
/// waits for it) and one in memory stands in for good. After the main loop is shut down.
void release_pasteboard();

/// The application's state: while not active the pasteboard is not touched (the
/// clipboard answers from its cache).
void set_application_active(bool active);

/// The platform's notice that memory runs low: the in-app picture is freed outside
/// capture. Handled on the main loop once the lifecycle observers are registered
/// (configure_audio_session and the first keep-awake or haptic call register them); the
/// notice of becoming active has nothing to apply again on this build.
void notify_memory_warning();

/// `name (system version)`, the name alone without a version; a missing, empty, "iPhone"
/// or "iPad" name gives way to the model.
std::string format_device_name(std::optional<std::string_view> name, std::optional<std::string_view> model,
                               std::optional<std::string_view> system_name,
                               std::optional<std::string_view> system_version);

}  // namespace tavo::platform

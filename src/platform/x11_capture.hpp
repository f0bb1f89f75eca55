#pragma once
// The in-app recorder of this build: grabs the whole screen of an X11 server (the root
// window, through the shared-memory extension when the server offers it) at a steady
// rate and hands each picture to the capture module as a BGRA sample. It keeps one
// connection to the server from its first question on: an X server resets when its last
// client leaves and refuses connections meanwhile, which would read as a display that
// does not answer.

#include <memory>
#include <optional>
#include <string>

#include "platform/screen_capture.hpp"

namespace tavo::platform {

/// A recorder for the X server `display` (none: the one DISPLAY names), grabbing `fps`
/// pictures a second; null when no display is named at all.
std::shared_ptr<ScreenRecorder> make_x11_screen_recorder(std::optional<std::string> display = std::nullopt,
                                                         unsigned fps = 30);

}  // namespace tavo::platform

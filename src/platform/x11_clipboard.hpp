#pragma once
// The X server's CLIPBOARD selection as the device's pasteboard: this process owns the
// selection for a text it places and serves it to other clients; a text another client
// owns is asked for and read. The change count rises with every new owner (the XFixes
// extension reports them) and with every text placed here.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_services.hpp"

namespace tavo::platform {

/// Texts read from or served to other clients are at most this long; a longer one is not
/// moved (the incremental transfer protocol is not spoken).
inline constexpr std::size_t kMaxSelectionBytes = 4 * 1024 * 1024;

/// A pasteboard on X server `display`; null when the server cannot be reached.
std::shared_ptr<Pasteboard> make_x11_pasteboard(const std::string& display);

enum class SelectionEncoding { utf8, latin1, other };

/// The text of a selection another client sent, as UTF-8: UTF-8 is kept (invalid
/// sequences replaced), Latin-1 converted; none for another encoding, a format other than
/// 8-bit, or more than kMaxSelectionBytes.
std::optional<std::string> selection_text(SelectionEncoding encoding, int format, std::string_view bytes);

}  // namespace tavo::platform

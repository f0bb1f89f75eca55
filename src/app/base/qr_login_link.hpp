#pragma once
// QR sign-in links: the code a computer shows to be signed in, opened as a link
// ("tavoremote://qrlogin?..."). Such a link is only handed to the front-end, which shows it
// on its scan screen; reading the code and confirming the sign-in stay the user's steps.

#include <cstddef>
#include <string_view>

namespace tavo::app {

inline constexpr std::string_view kQrLoginLinkPrefix = "tavoremote://qrlogin?";
/// Longer links are not taken (a computer's code is a few hundred bytes).
inline constexpr std::size_t kQrLoginLinkMaxBytes = 4 * 1024;

/// Whether `text` is a QR sign-in link to hand over: it begins with kQrLoginLinkPrefix
/// (letter case as written, like every scheme test of the command line), holds at most
/// kQrLoginLinkMaxBytes bytes of UTF-8 and no control character.
bool is_qr_login_link(std::string_view text);

}  // namespace tavo::app

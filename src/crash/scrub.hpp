#pragma once
// Scrubbing of crash texts (panic messages, locations, stack traces, breadcrumbs, the
// front-end's error texts, every text of an anonymous crash report): the user name in
// home-directory paths becomes "<USER>", bearer tokens "<REDACTED>", e-mail addresses
// "<EMAIL>" and IPv4 addresses other than 127.0.0.1 and 0.0.0.0 "<IPV4>". Length limits of
// crash texts count characters; `truncate_chars` never splits one. Callers trim, then
// scrub, then cut: a placeholder cut in half is no placeholder.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavo::crash {

/// Pure; never fails; scrubbing its own output changes nothing. Bytes that are not UTF-8
/// become U+FFFD.
std::string scrub_crash_text(std::string_view text);

/// The first `count` characters of `text` (all of it when shorter). Bytes that are not
/// UTF-8 become U+FFFD first.
std::string truncate_chars(std::string_view text, std::size_t count);

}  // namespace tavo::crash

#pragma once
// Scrubbing of diagnostic text. The local form is the first thing every message meets on
// its way into the log (nothing folds it before): the user name in home-folder paths
// becomes "<USER>", credential values written as key and value become "<REDACTED>" (a value
// runs through the control characters in it), e-mail addresses become "<EMAIL>", and only
// then do line breaks and every other control character but tab become spaces (no escape
// sequence reaches a terminal that shows the log), so that no control character cuts a
// secret short. The upload form runs on text that leaves the log (a snapshot): the local
// rules once more on every line, and IPv4 addresses masked to their first two octets. Both
// are pure, never fail and may run on any thread; bytes that are not UTF-8 become U+FFFD.

#include <string>
#include <string_view>

namespace tavo::diag {

/// The local scrubber. Scrubbing its own output changes nothing.
std::string scrub_diagnostic_local_text(std::string_view text);

/// The upload scrubber: line by line (line feeds kept), local rules plus IPv4 masking;
/// "0.0.0.0" and "127.0.0.1" stay.
std::string scrub_diagnostic_upload_text(std::string_view text);

}  // namespace tavo::diag

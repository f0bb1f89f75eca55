#pragma once
// Turning raw terminal and process output into text a person or an agent can read. Every
// function is pure: no state is kept between calls and every input gives a result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::remote::pty {

/// Terminal output read in pieces as plain text: invalid UTF-8 becomes U+FFFD (one per
/// ill-formed sequence), CR LF and a lone CR become LF, CSI and OSC sequences and other
/// two-character escapes are dropped, TAB and LF are kept, every other C0 control, DEL and
/// C1 control is dropped. A sequence cut at the end of `bytes` is dropped to the end;
/// nothing carries over to the next call.
std::string strip_ansi_for_incremental(std::span<const std::uint8_t> bytes);
std::string strip_ansi_for_incremental(std::string_view bytes);

/// A process's output bytes as text: valid UTF-8 unchanged, else U+FFFD per ill-formed
/// sequence. No other encoding is guessed.
std::string decode_pipe_bytes_smart(std::span<const std::uint8_t> bytes);

/// The value of a "_xHHHH_" escape at the start of `bytes` (either case of x and of the
/// hexadecimal digits), or none.
std::optional<std::uint16_t> parse_clixml_hex_escape(std::span<const std::uint8_t> bytes);
std::optional<std::uint16_t> parse_clixml_hex_escape(std::string_view bytes);

/// PowerShell's serialised error stream ("#< CLIXML" then an <Objs> document) replaced by
/// the text of its error and warning records; progress records and other streams are
/// dropped. A text without the marker comes back unchanged.
std::string strip_powershell_clixml(std::string_view text);

/// Environment variables as (name, value) in the order the process holds them.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The process's environment (values read as UTF-8 with U+FFFD where invalid).
EnvList process_environment();

/// A requested working directory made usable: trimmed, %NAME% references expanded (exact
/// name, then any case, then HOME/USERPROFILE as `home`), "~" and "~/..." under `home`,
/// "/C:/..." without its leading separator, and drive paths (or every path when
/// `windows_style`) with backslashes. An empty request gives "".
std::string normalize_exec_cwd_string(std::string_view requested, std::string_view home,
                                      bool windows_style, const EnvList& env);
std::string normalize_exec_cwd_string(std::string_view requested, std::string_view home,
                                      bool windows_style);

}  // namespace tavo::remote::pty

// Terminal and process output comes from programs on the host, requested directories and
// command outcomes from controllers: every cleaner must take any bytes, give valid text,
// and keep its promises (no control sequences left, idempotent cleaning, round trips).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/pty/exec_outcome.hpp"
#include "remote/pty/output_clean.hpp"

namespace {

using namespace tavo::remote::pty;

void check(bool ok) {
  if (!ok) std::abort();
}

/// No ESC, no C0 control but TAB and LF, no DEL, no C1 control.
bool plain(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = strip_ansi_for_incremental(bytes);
  check(tavo::is_valid_utf8(cleaned));
  check(plain(cleaned));
  check(strip_ansi_for_incremental(cleaned) == cleaned);
  // Pieces are cleaned on their own: a split never yields control sequences either.
  const std::size_t half = size / 2;
  check(plain(strip_ansi_for_incremental(bytes.substr(0, half)) + strip_ansi_for_incremental(bytes.substr(half))));

  const std::string decoded = decode_pipe_bytes_smart({data, size});
  check(tavo::is_valid_utf8(decoded));
  if (tavo::is_valid_utf8(bytes)) check(decoded == bytes);

  const std::string text = tavo::to_utf8_lossy(bytes);
  const std::string stripped = strip_powershell_clixml(text);
  check(tavo::is_valid_utf8(stripped));
  if (text.find("#< CLIXML") == std::string::npos) check(stripped == text);

  for (std::size_t i = 0; i < size; ++i) {
    const auto v = parse_clixml_hex_escape(bytes.substr(i));
    if (v) check(size - i >= 7 && bytes[i] == '_' && bytes[i + 6] == '_');
  }

  const EnvList env = {{"HOME", "/home/u"}, {"Proj", "%HOME%"}, {"EMPTY", ""}};
  const std::string cwd = normalize_exec_cwd_string(text, "/home/\xff", size % 2 == 0, env);
  check(tavo::is_valid_utf8(cwd));

  const auto outcome = tavo::json::read_json<ExecCommandOutcome>(bytes);
  if (outcome) {
    std::string written;
    tavo::json::write_record_text(written, *outcome);
    const auto again = tavo::json::read_json<ExecCommandOutcome>(written);
    check(again && *again == *outcome);
  }
  return 0;
}

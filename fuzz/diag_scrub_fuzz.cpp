// The scrubbers take any text: whatever comes in, the output is valid UTF-8, the local
// scrubbers remove every line break and leave their own output unchanged, and a cut never
// splits a character.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string_view>

#include "crash/scrub.hpp"
#include "diag/scrub.hpp"
#include "base/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string local = diag::scrub_diagnostic_local_text(text);
  check(tavo::is_valid_utf8(local));
  check(local.find_first_of("\r\n") == std::string::npos);
  // Secrets are hidden before the fold, and the fold leaves no control character but tab.
  for (std::size_t at = 0; const auto found = tavo::first_control_character(std::string_view(local).substr(at));) {
    check(local[at + found->offset] == '\t');
    at += found->offset + 1;
  }
  // What the scrubber left, it leaves again.
  check(diag::scrub_diagnostic_local_text(local) == local);

  const std::string upload = diag::scrub_diagnostic_upload_text(text);
  check(tavo::is_valid_utf8(upload));
  check(upload.find('\r') == std::string::npos);

  const std::string crash_text = crash::scrub_crash_text(text);
  check(tavo::is_valid_utf8(crash_text));
  // Scrubbing never merges or splits lines of a crash text.
  check(std::count(crash_text.begin(), crash_text.end(), '\n') ==
        std::count(text.begin(), text.end(), '\n'));

  const std::size_t limit = size % 97;
  const std::string cut = crash::truncate_chars(text, limit);
  check(tavo::is_valid_utf8(cut) && tavo::count_chars(cut) <= limit);
  return 0;
}

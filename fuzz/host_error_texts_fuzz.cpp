// The error texts a host answers an agent's requests with, read for their codes: the
// leading codes, the classifier, the terminal refusal and the key-combination fallback.
// Checks: nothing crashes; each leading code is a code-shaped word of the text, in order,
// at most four; the agent's message is valid UTF-8 and cut to the host-text bound; a
// refusal the host gave by its rules is never dirty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error_codes.hpp"
#include "base/utf8.hpp"
#include "remote/mcp_core/error.hpp"
#include "remote/mcp_core/input_primitives.hpp"

using namespace tavo;
using namespace tavo::remote::mcp_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the host's platform; the rest is the host's text.
  constexpr std::string_view kPlatforms[] = {"ios", "linux", "android", "windows"};
  const std::string_view platform = kPlatforms[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto codes = leading_error_codes(text);
  if (codes.size() > kMaxLeadingErrorCodes) std::abort();
  const char* at = text.data();
  for (const std::string_view code : codes) {
    if (code.empty() || code.data() < at || code.data() + code.size() > text.data() + text.size()) std::abort();
    if (code.data()[code.size()] != ':') std::abort();
    at = code.data() + code.size();
  }
  for (const bool dirty : {false, true}) {
    for (const auto& e : {McpStructuredError::from_backend_err(text, dirty), host_request_error(platform, text, dirty)}) {
      if (!is_valid_utf8(e.message) || count_chars(e.message) > kMaxHostTextChars || e.code.empty()) std::abort();
      if (dirty == false && e.dirty) std::abort();
    }
    const auto refusal = host_request_error(platform, text, dirty);
    if ((has_leading_error_code(text, "TERMINAL_DISABLED") || has_leading_error_code(text, "scope_denied")) &&
        refusal.dirty)
      std::abort();
  }
  (void)is_unsupported_key_combo_error(text);
  return 0;
}

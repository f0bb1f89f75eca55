// The loopback MCP gateway's request reader over any bytes, split at every point.
// Checks: nothing crashes; the outcome, and how many bytes the request took, do not depend
// on how the stream was split; a request never carries a body over 512 KiB, a body for
// another method than POST, or a session id with other characters than letters, digits,
// "-" and "_".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/mcp/request_reader.hpp"

using namespace tavo::app::mcp;

namespace {

std::string outcome_text(const tavo::Result<ParsedHttpIncoming>& r) {
  if (!r) return "E" + r.error();
  if (std::holds_alternative<McpHttpClosed>(*r)) return "C";
  if (const auto* m = std::get_if<McpHttpMalformed>(&*r)) return "M" + std::string(m->code);
  if (const auto* t = std::get_if<McpHttpTooLarge>(&*r)) return "T" + t->message + t->session_id.value_or("-");
  const auto& q = std::get<McpHttpRequest>(*r);
  if (q.body.size() > kMaxBodyBytes || (q.method != "POST" && !q.body.empty())) std::abort();
  if (q.session_id) {
    if (q.session_id->empty() || q.session_id->size() > kMaxSessionIdChars) std::abort();
    for (const char c : *q.session_id) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) std::abort();
    }
  }
  return "R" + q.method + "|" + q.path + "|" + q.host.value_or("-") + "|" + q.origin.value_or("-") + "|" +
         q.bearer_token.value_or("-") + "|" + q.session_id.value_or("-") + "|" + q.health_nonce.value_or("-") + "|" +
         q.one_time_pin.value_or("-") + "|" +
         (q.duplicate_host_or_origin ? "d" : "") + "|" + q.body;
}

// The outcome and the bytes of the input the request took.
std::string read_split(std::string_view input, std::size_t split) {
  McpHttpRequestReader reader;
  const auto taken = [&](std::size_t before, std::size_t fed) {
    if (reader.consumed() > fed) std::abort();
    return "@" + std::to_string(before + reader.consumed());
  };
  if (auto r = reader.feed(input.substr(0, split))) return outcome_text(*r) + taken(0, split);
  if (auto r = reader.feed(input.substr(split))) return outcome_text(*r) + taken(split, input.size() - split);
  return outcome_text(reader.finish()) + "@end";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = read_split(input, size);
  // Every split of a short stream; a few of a long one.
  const std::size_t step = size <= 2048 ? 1 : size / 257 + 1;
  for (std::size_t split = 0; split < size; split += step) {
    if (read_split(input, split) != whole) std::abort();
  }
  return 0;
}

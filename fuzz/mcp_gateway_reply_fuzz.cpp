// The bridge's reader of the loopback gateway's answers over any bytes, split at every
// point, and the reader of a bridge's one-time credential header. Checks: nothing
// crashes; the reply does not depend on how the stream was split; a reply never holds a
// body over its bound, more header lines than the bound, or a status outside 0..999.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/mcp/credential_fd.hpp"
#include "app/mcp/gateway_reply.hpp"

using namespace tavo::app::mcp;

namespace {

constexpr std::size_t kMaxBody = 1024;

std::string reply_text(const tavo::Result<GatewayReply>& r) {
  if (!r) return "E" + r.error();
  if (r->body.size() > kMaxBody || r->headers.size() > kMaxReplyHeaderLines || r->status > 999) std::abort();
  std::string out = "R" + std::to_string(r->status);
  for (const auto& [name, value] : r->headers) out += "|" + name + ":" + value;
  return out + "|" + r->body;
}

std::string read_split(std::string_view input, std::size_t split) {
  GatewayReplyReader reader(kMaxBody);
  if (auto r = reader.feed(input.substr(0, split))) return reply_text(*r);
  if (auto r = reader.feed(input.substr(split))) return reply_text(*r);
  return reply_text(reader.finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = read_split(input, size);
  const std::size_t step = size <= 2048 ? 1 : size / 257 + 1;
  for (std::size_t split = 0; split < size; split += step) {
    if (read_split(input, split) != whole) std::abort();
  }
  if (auto credential = read_mcp_credential_header(input)) {
    // What it read is what a header value made of it carries back.
    const auto again = read_mcp_credential_header(mcp_credential_header_value(credential->host_id, credential->pin));
    if (!again || again->host_id != credential->host_id || again->pin != credential->pin) std::abort();
  }
  return 0;
}

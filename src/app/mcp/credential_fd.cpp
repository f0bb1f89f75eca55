/*
 * Turns a small JSON text holding a host id and a PIN into a value that reaches the one-time PIN
 * store, over two routes that share one parser. At startup the environment names a descriptor,
 * which is read under a time and size bound, parsed and added to the store. Between bridge and
 * gateway the same JSON travels base64-encoded in a header value. Intermediate buffers are
 * overwritten once the next stage has its own copy, so each wipe must stay after the last use of
 * its buffer.
 */
#include "app/mcp/credential_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/mcp/gateway_switch.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "remote/e2ee/zeroize.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Wipes the strings of a parsed value before it is freed.
void wipe_strings(boost::json::value& v) {
  if (auto* s = v.if_string()) {
    std::fill(s->begin(), s->end(), '\0');
  } else if (auto* o = v.if_object()) {
    // Member names stay as they are; only the values are overwritten, at any depth.
    for (auto& member : *o) wipe_strings(member.value());
  } else if (auto* a = v.if_array()) {
    for (auto& element : *a) wipe_strings(element);
  }
}

// from_chars accepts neither surrounding blanks nor a leading plus, so both are removed first: "
// +7 " gives 7. Text left over ("7x"), an empty text or a number beyond 32 bits gives nullopt,
// while "-1" parses and is left for the caller to refuse.
std::optional<int> descriptor_number(std::string_view text) {
  std::string_view digits = trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

McpFdCredential::~McpFdCredential() {
  remote::e2ee::zeroize_string(host_id);
  remote::e2ee::zeroize_string(pin);
}

Result<McpFdCredential> parse_mcp_credential(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(bytes, ec);
  if (ec) return fail("the MCP credential is not JSON");
  const auto* o = value.if_object();
  const auto* host = o ? o->if_contains("host_id") : nullptr;
  const auto* pin = o ? o->if_contains("pin") : nullptr;
  // Both pointers are null when the root is not an object, so this one test also covers arrays and
  // bare values.
  if (!host || !pin || !host->is_string() || !pin->is_string()) {
    wipe_strings(value);
    return fail("the MCP credential lacks the texts \"host_id\" and \"pin\"");
  }
  McpFdCredential out;
  out.host_id = std::string(trim_white_space(host->get_string()));
  out.pin = std::string(trim_white_space(pin->get_string()));
  // `host` and `pin` point into `value`, so the wipe has to follow both copies.
  wipe_strings(value);
  return out;
}

std::string mcp_credential_header_value(std::string_view host_id, std::string_view pin) {
  boost::json::object credential{{"host_id", host_id}, {"pin", pin}};
  std::string text = boost::json::serialize(credential);
  std::string value = remote::ws::base64_encode(text);
  remote::e2ee::zeroize_string(text);
  for (auto& member : credential) wipe_strings(member.value());
  return value;
}

Result<McpFdCredential> read_mcp_credential_header(std::string_view value) {
  // Checked on the encoded length, so an oversized header is refused before anything is decoded.
  if (value.size() > remote::ws::base64_encoded_size(kMaxCredentialBytes)) {
    return fail("the MCP credential is larger than " + std::to_string(kMaxCredentialBytes) + " bytes");
  }
  auto bytes = remote::ws::base64_decode(value);
  if (!bytes) return fail("the MCP credential is not base64");
  auto credential =
      parse_mcp_credential(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  remote::e2ee::zeroize_bytes(*bytes);
  return credential;
}

Result<std::string> read_credential_descriptor(int fd, std::chrono::milliseconds deadline) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("the MCP credential descriptor " + std::to_string(fd) + " is not open");
  // Ownership starts only after fstat showed the descriptor open; from here every return closes
  // it.
  UniqueFd owned(fd);
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) {
    return fail("the MCP credential descriptor is neither a pipe nor a regular file");
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  // Room for the largest possible read up front: growing the string would leave unwiped copies of
  // the credential in freed memory.
  out.reserve(kMaxCredentialBytes + 1);
  const auto until = Clock::now() + deadline;
  while (out.size() <= kMaxCredentialBytes) {
    char chunk[kMaxCredentialBytes + 1];
    // Asks for at most one byte past the limit: 4096 bytes pass, a 4097th ends the loop and is
    // reported below. The loop condition keeps the count at 1 or more, so a result of 0 means end
    // of input.
    const ssize_t n = ::read(fd, chunk, kMaxCredentialBytes + 1 - out.size());
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      remote::e2ee::zeroize_bytes(std::span(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // what was read counts
    // Rounded up, so a remaining 0.4 ms still waits 1 ms instead of counting as expired. The
    // deadline is looked at only when no data is ready.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    // The poll result is not needed: after data, hang-up or timeout the next read decides.
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left));
  }
  if (out.size() > kMaxCredentialBytes) {
    remote::e2ee::zeroize_string(out);
    return fail("the MCP credential is larger than " + std::to_string(kMaxCredentialBytes) + " bytes");
  }
  return out;
}

std::optional<std::string> take_mcp_credential_from_environment(McpOneTimePins& pins,
                                                                 std::chrono::milliseconds deadline) {
  const char* raw = std::getenv(kMcpCredFdEnv);
  if (!raw) return std::nullopt;
  // Copied because unsetenv may invalidate the pointer getenv returned.
  std::string text(raw);
  if (!is_valid_utf8(text)) return std::nullopt;
  ::unsetenv(kMcpCredFdEnv);
  const auto fd = descriptor_number(text);
  remote::e2ee::zeroize_string(text);
  // The reader closes what it is given, so a 0 here would cost the process its standard input.
  if (!fd || *fd < 3) return std::nullopt;
  auto bytes = read_credential_descriptor(*fd, deadline);
  if (!bytes) return "tavo-remote --mcp: ignored the one-time credential: " + bytes.error();
  auto credential = parse_mcp_credential(*bytes);
  remote::e2ee::zeroize_string(*bytes);
  if (!credential) return "tavo-remote --mcp: ignored the one-time credential: " + credential.error();
  // Success returns nullopt just as an absent variable does; only a text means a credential was
  // ignored.
  pins.add(std::move(credential->host_id), std::move(credential->pin));
  return std::nullopt;
}

}  // namespace tavo::app::mcp

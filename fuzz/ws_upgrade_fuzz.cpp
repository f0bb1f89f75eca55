// The upgrade heads (request on the host, response on the client) over any bytes split at
// any point: the same answer however the bytes arrive, nothing taken past the head, and
// nothing kept beyond the line limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/ws/client_connect.hpp"
#include "remote/ws/server_upgrade.hpp"

namespace {

using namespace tavo::remote::ws;
using namespace tavo::remote::net;

// What one run is judged by: the parsed fields, "more" for an unfinished head or "E" and the
// message, plus the bytes taken. Errors carry a count of 0, so two failing runs are compared by
// message alone.
struct Outcome {
  std::string text;
  std::size_t used = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds [0, cut) and then [cut, size). An empty piece is skipped, so a cut at 0 or at `size` is a
// single feed.
Outcome run(bool response, const std::uint8_t* data, std::size_t size, std::size_t cut, bool eof) {
  HttpHeadParser p = response ? make_upgrade_response_parser() : make_upgrade_request_parser();
  if (response) {
    p.set_first_line_check([](std::string_view line) -> std::optional<IoError> {
      if (is_switching_protocols_status(line)) return std::nullopt;
      return IoError{IoErrorKind::connection_refused, "rejected"};
    });
  }
  Outcome o;
  for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, size}}) {
    if (p.done() || from == to) continue;
    auto n = p.feed({data + from, to - from});
    if (!n) return {"E" + n.error().message, 0};
    o.used += *n;
    // The count covers this piece alone, so it can't exceed the piece's length.
    if (*n > to - from) __builtin_trap();
  }
  // `finish` stands for the connection closing before the head was complete.
  if (!p.done() && eof) {
    if (auto r = p.finish(); !r) return {"E" + r.error().message, 0};
  }
  if (!p.done()) return {"more", o.used};
  if (p.first_line().size() > kHttpLineMax) __builtin_trap();
  if (response) {
    // "-" marks an absent header, so that the text still shows it.
    o.text = "accept=" + std::string(p.header("sec-websocket-accept").value_or("-")) +
             " caps=" + std::string(p.header("x-tavo-relay-caps").value_or("-"));
    if (p.header("x-tavo-relay-caps").value_or("").size() > kHttpLineMax) __builtin_trap();
  } else {
    auto r = upgrade_request_of(p);
    if (!r) return {"E" + r.error().message, 0};
    o.text = r->path + " key=" + r->key.value_or("-") + " origin=" + r->origin.value_or("-");
    if (r->path.size() > kHttpLineMax) __builtin_trap();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool response = (data[0] & 1) != 0;
  const bool eof = (data[0] & 2) != 0;
  data += 1;
  size -= 1;
  const Outcome whole = run(response, data, size, size, eof);
  if (whole.used > size) __builtin_trap();
  // Up to 2048 bytes every cut is tried. Beyond that at most 211 are: 3000 bytes give a step of 15
  // and 201 runs.
  const std::size_t step = size <= 2048 ? 1 : size / 211 + 1;
  for (std::size_t cut = 0; cut <= size; cut += step) {
    if (!(run(response, data, size, cut, eof) == whole)) __builtin_trap();
  }
  return 0;
}

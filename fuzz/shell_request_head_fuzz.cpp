// The web shell's request heads over any bytes split at any point: the same route or
// refusal however the bytes arrive, and an admitted route always within the shell's rules
// (its own Host, a body within the command's limit, a well-formed command name).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/shell/request_gate.hpp"

namespace {

using namespace tavo::app::shell;

std::string outcome(const std::uint8_t* data, std::size_t size, std::size_t cut) {
  auto parser = make_request_head_parser();
  for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, size}}) {
    if (parser.done() || from == to) continue;
    auto n = parser.feed({data + from, to - from});
    if (!n) return "E" + n.error().message;
  }
  if (!parser.done()) return "more";
  auto head = request_head_of(parser);
  if (!head) return "R" + std::to_string(head.error().status);
  const ShellAuthority authority{4000};
  auto route = route_request(*head, authority);
  if (!route) return "R" + std::to_string(route.error().status);
  if (!head->host || !authority.host_ok(*head->host)) __builtin_trap();
  if (route->kind == RouteKind::invoke || route->kind == RouteKind::session) {
    if (route->body_length > route->body_max || route->body_max > kImagePasteBodyMax) __builtin_trap();
    if (!head->origin || !authority.origin_ok(*head->origin, *head->host)) __builtin_trap();
  }
  if (route->kind == RouteKind::invoke && (route->command.empty() || route->command.size() > kCommandNameMax))
    __builtin_trap();
  return "K" + std::to_string(static_cast<int>(route->kind)) + route->command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % (size + 1);
  if (outcome(data, size, 0) != outcome(data, size, cut)) __builtin_trap();
  return 0;
}

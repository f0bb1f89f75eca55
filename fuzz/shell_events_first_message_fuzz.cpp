// The first message of the web shell's events socket: any frames, fragmented or not,
// within the small limit of an unauthenticated page, and whatever message comes out read
// for its token without a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/shell/request_gate.hpp"
#include "remote/ws/frame.hpp"

using namespace tavo::app::shell;
namespace ws = tavo::remote::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ws::WsReadBuffer buffer;
  buffer.append(std::span(data, size));
  ws::WsFragmentState state;
  const ws::WsLimits limits{kEventsAuthMessageMax, kEventsAuthMessageMax};
  auto frame = ws::try_pop_ws_frame_stateful(buffer, state, limits);
  if (!frame || !*frame) return 0;
  if ((*frame)->payload.size() > kEventsAuthMessageMax) __builtin_trap();
  (void)token_of_first_event_message((*frame)->payload);
  return 0;
}

// Requests reaching the QR sign-in listener come from anyone on the LAN: the reader must
// reach the same end however the bytes are split, never read past its buffer, and give a
// body within the declared length; routing and the reply never fail.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "app/qr_login/desktop_lan_request.hpp"

namespace {

using tavo::app::QrRequestReader;

std::string outcome(const std::uint8_t* data, std::size_t size, std::size_t cut) {
  QrRequestReader reader;
  QrRequestReader::Step step = QrRequestReader::Step::more;
  for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, size}}) {
    while (from < to && step == QrRequestReader::Step::more) {
      const std::size_t n = std::min(to - from, reader.space().size());
      std::memcpy(reader.space().data(), data + from, n);
      from += n;
      step = reader.commit(n);
    }
  }
  if (step == QrRequestReader::Step::more) step = reader.peer_closed();
  std::string out(1, static_cast<char>('0' + static_cast<int>(step)));
  if (step == QrRequestReader::Step::ready) {
    const auto line = reader.request_line();
    const auto body = reader.body();
    if (body.size() > tavo::app::kQrRequestBufferBytes || line.find('\n') != std::string::npos) __builtin_trap();
    out += std::to_string(static_cast<int>(tavo::app::route_qr_request_line(line)));
    out += line;
    out += '|';
    out += body;
    (void)tavo::app::qr_http_json_reply(400, body);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % (size + 1);
  if (outcome(data, size, 0) != outcome(data, size, cut)) __builtin_trap();
  return 0;
}

// What a connected host sends after the handshake is hostile: every record the session's
// reader opens goes to dispatch_record, which must never crash, throw or let a cache grow
// without bound, whatever the record holds; and the pending-authentication notice reader
// must refuse or round-trip. The first byte picks the road.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "remote/client/auth_notice.hpp"
#include "remote/client/session_tasks.hpp"

namespace {

namespace client = tavo::remote::client;

struct Env {
  Env() : strand(boost::asio::make_strand(io)) {
    hs.strand = strand;
    hs.address = "127.0.0.1:17582";
    welcome.host_id = "fuzz-host";
    client::detail::SessionInit init{&hs, &welcome};
    run = client::detail::build_session(init);
  }
  boost::asio::io_context io;
  boost::asio::any_io_executor strand;
  client::detail::HandshakeState hs;
  tavo::proto::messages::evt::Welcome welcome;
  client::detail::SessionRunPtr run;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env* env = new Env();
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  switch (data[0] % 3) {
    case 0: {
      auto notice = client::read_auth_pending_notice(text);
      if (notice) {
        auto again = client::read_auth_pending_notice(client::write_auth_pending_notice(*notice));
        if (!again || !(*again == *notice)) std::abort();
      } else if (notice.error().empty()) {
        std::abort();
      }
      break;
    }
    case 1:
      (void)client::detail::dispatch_record(*env->run, 1, body);
      break;
    default:
      (void)client::detail::dispatch_record(*env->run, 2, body);
      break;
  }
  // The caches stay within their bounds however many records come.
  if (env->run->session->take_terminal_output(static_cast<std::uint16_t>(size)).size() > 1024) std::abort();
  return 0;
}

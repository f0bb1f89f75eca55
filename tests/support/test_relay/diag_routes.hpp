#pragma once
// The test relay's diagnostic side: the HTTP paths a client times the relay with, and the
// UDP edge echo on the relay's port. Internal to the test relay.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "support/test_relay/test_relay.hpp"

namespace tavo::test::relay_diag {

/// The path of `target` and the status it gets when it is a diagnostic path.
struct DiagRoute {
  std::string path;
  unsigned status = 200;
};
std::optional<DiagRoute> diag_route(const TestRelayOptions& options, std::string_view target);

/// The whole reply: status line, empty body, "Connection: close".
std::string diag_reply(unsigned status);

/// Binds UDP `address`:`port` and answers edge echo requests there after `delay` until the
/// executor's runtime stops. Throws std::runtime_error when it cannot bind.
void start_udp_echo(boost::asio::any_io_executor ex, const std::string& address, std::uint16_t port,
                    std::chrono::milliseconds delay);

}  // namespace tavo::test::relay_diag

#pragma once
// Another device hosting on loopback for the connect tests: a state of its own (its own
// identity key, and the device id the test names when it names one), a PIN and no manual
// approval.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_test_support.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {

struct PinHost {
  TempDir dir{"tavo-pin-host"};
  std::shared_ptr<app::RemoteAppState> state;
  std::uint16_t port = 0;  // 0: the listener could not bind
  std::string id() const { return state->device_id; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

/// Starts the host's listener on 127.0.0.1:`port` (0: a free one) on `rt`; `platform` runs
/// its host by another platform's rules ("linux": a desktop with terminals).
inline std::unique_ptr<PinHost> start_pin_host(Runtime& rt, std::string_view pin,
                                               std::optional<std::string> device_id = std::nullopt,
                                               std::uint16_t port = 0,
                                               std::optional<std::string> platform = std::nullopt) {
  auto h = std::make_unique<PinHost>();
  if (device_id) {
    std::filesystem::create_directories(h->dir.path() / "data");
    std::ofstream(h->dir.path() / "data" / std::string(app::kDeviceIdFile)) << *device_id;
  }
  h->state = isolated_state(h->dir.path(), {}, std::move(platform));
  auto& host = *h->state->agent_host;
  host.set_security_pin(pin);
  host.set_security_options(std::nullopt, false, std::nullopt);
  Runtime::Enter enter(&rt);
  h->port = host.start_lan_listener(port, "127.0.0.1");
  return h;
}

}  // namespace tavo::test

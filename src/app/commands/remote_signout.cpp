#include "app/commands/remote_signout.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "app/connect/remote_signout.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;

asio::awaitable<CommandResult> remote_sign_out_desktop_device(CommandCall call) {
  std::vector<std::string> lan_addrs;
  if (call.args.given(1)) lan_addrs = call.args.get<std::vector<std::string>>(1);
  TRY_CO_VOID(co_await connect::remote_sign_out_desktop_device_inner(*call.state, call.args.text(0),
                                                                     std::move(lan_addrs)));
  co_return boost::json::value(nullptr);
}

constexpr AsyncBodyEntry kRemoteSignoutAsyncBodies[] = {
    {"remote_sign_out_desktop_device", &remote_sign_out_desktop_device},
};

}  // namespace

std::span<const AsyncBodyEntry> remote_signout_async_bodies() { return kRemoteSignoutAsyncBodies; }

}  // namespace tavo::app::commands

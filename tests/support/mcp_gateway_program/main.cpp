// tavo-mcp-gateway-test: the loopback MCP gateway over a scripted backend with no devices,
// for the tests that speak to it with a real MCP client. Test infrastructure, not a product
// feature.
//
//   tavo-mcp-gateway-test --data-dir DIR [--gateway on|off]
//
// Stores the gateway switch in DIR's local policy ("on" when not given), starts the gateway
// on a port of the system's choosing (its token in DIR/.mcp_token) and prints "port N".
// The tool "tavo_fs_read_text" answers {"ok": true, "echo": <its arguments>}; every other
// catalogue tool is not built yet and other names are unknown. Ends when its standard input
// ends.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/mcp/gateway.hpp"
#include "base/runtime.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/scripted_mcp.hpp"

namespace {

using namespace tavo;
using remote::mcp_core::McpToolOutcome;

McpToolOutcome scripted(const std::string& name, const boost::json::value& arguments) {
  if (name == "tavo_fs_read_text") {
    return remote::mcp_core::McpToolSuccess{boost::json::object{{"ok", true}, {"echo", arguments}}};
  }
  return std::unexpected(remote::mcp_core::unknown_tool_error(name));
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  bool gateway = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data-dir") == 0) data_dir = argv[i + 1];
    if (std::strcmp(argv[i], "--gateway") == 0) gateway = std::strcmp(argv[i + 1], "off") != 0;
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "usage: tavo-mcp-gateway-test --data-dir DIR [--gateway on|off]\n");
    return 2;
  }
  auto policy = remote::vault::load_mcp_local_policy(data_dir);
  policy.gateway_enabled = gateway;
  if (!remote::vault::save_mcp_local_policy(data_dir, policy)) return 1;

  auto runtime = Runtime::create(2);
  if (!runtime) return 1;
  auto executor = std::make_shared<test::ScriptedExecutor>(
      [](const std::string& name, const boost::json::value& arguments) -> McpToolOutcome {
        if (name == "tavo_fs_read_text" || !remote::mcp_core::is_catalogue_tool(name)) return scripted(name, arguments);
        return std::unexpected(remote::mcp_core::McpStructuredError::make(
            "NOT_BUILT", "tool '" + name + "' is not built yet", false, false));
      });
  auto engine = remote::mcp_core::McpAdapterEngine::create(std::make_shared<test::EmptyMcpBackend>(data_dir),
                                                           {.executor = executor});
  std::uint16_t port = 0;
  {
    Runtime::Enter enter(runtime->get());
    port = app::mcp::spawn_mcp_http_server(engine, data_dir, 0);
  }
  if (port == 0) return 1;
  std::printf("port %u\n", port);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

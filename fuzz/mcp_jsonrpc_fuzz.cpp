// The MCP engine's JSON-RPC handling over any message the gateway would hand it, with the
// tools not built yet. Checks: nothing crashes; a reply is an object with "jsonrpc" "2.0"
// and either a result or an error; a tools/call answer is a tool result whose text item is
// its structured content; no request stays counted in flight.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/runtime.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "support/scripted_mcp.hpp"

using namespace tavo::remote::mcp_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto runtime = *tavo::Runtime::create(1);
  // No data directory: nothing is written.
  static auto engine = McpAdapterEngine::create(std::make_shared<tavo::test::EmptyMcpBackend>(""));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (check_json_depth(text)) return 0;
  boost::system::error_code ec;
  boost::json::value request = boost::json::parse(text, ec);
  if (ec) return 0;
  const bool is_call = request.is_object() && request.as_object().contains("method") &&
                       request.at("method") == "tools/call";
  const auto reply = runtime->block_on(engine->handle_jsonrpc_value(std::move(request)));
  if (engine->in_flight() != 0) std::abort();
  if (!reply) return 0;
  const auto& o = reply->as_object();
  if (o.at("jsonrpc") != "2.0" || (o.contains("result") == o.contains("error")) || !o.contains("id")) std::abort();
  if (is_call && o.contains("result")) {
    const auto& result = o.at("result");
    if (result.at("content").at(0).at("text").as_string() != pretty_json(result.at("structuredContent"))) std::abort();
  }
  (void)boost::json::parse(compact_json(*reply));  // the written reply reads back
  return 0;
}

#pragma once
// One tool call as a tool body sees it: the engine, the call's arguments, when the engine
// took it up, and the host and target the executor already resolved for a tool that
// exposes or changes remote state (resolved once, so that the end-to-end check and the
// body work on the same session).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "remote/mcp_core/engine.hpp"

namespace tavo::remote::mcp_core {

/// Whole milliseconds from `start` until now.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start);

struct McpToolCall {
  McpAdapterEngine& engine;
  std::string name;
  boost::json::value arguments;
  std::chrono::steady_clock::time_point started;
  /// Whole milliseconds from `started` to the executor's first step.
  std::uint64_t validate_ms = 0;
  /// Set by the executor before the body of a gated tool runs.
  std::optional<McpResolvedTarget> resolved;

  /// The host and target of the call: the executor's resolution when there was one, else
  /// a resolution now (McpAdapterEngine::resolve_client_and_target).
  boost::asio::awaitable<McpResult<McpResolvedTarget>> resolve();
};

/// A tool body: its JSON result with the state of its delivery, or a structured error.
using McpToolBody = boost::asio::awaitable<McpToolOutcome> (*)(McpToolCall& call);

}  // namespace tavo::remote::mcp_core

#pragma once
// Asynchronous command bodies: each runs as a task of its own on the shell's runtime,
// after its arguments were read there; its answer reaches the page when it finishes.
// Kept apart from dispatcher.hpp so that only the groups with such bodies see Asio.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/dispatcher.hpp"

namespace tavo::app::commands {

/// Owns its call: the page may have gone before it ends, and nothing cancels it.
using AsyncBody = boost::asio::awaitable<CommandResult> (*)(CommandCall call);

struct AsyncBodyEntry {
  std::string_view name;
  AsyncBody body;
};

}  // namespace tavo::app::commands

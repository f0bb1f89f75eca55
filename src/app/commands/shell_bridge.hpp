#pragma once
// The web shell's command handler over the dispatcher. Synchronous commands run one at a
// time, in the order the shell hands them over, on one strand; asynchronous commands each
// run as a task of their own, reading their arguments there. The shell answers the page
// that asked; an answer whose page has gone is dropped with its connection.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/commands/dispatcher.hpp"
#include "app/shell/web_shell.hpp"

namespace tavo::app::commands {

/// `ex` runs the commands (a multi-threaded executor is fine). Unknown names answer none,
/// so the shell gives the page its own unknown-command error.
shell::AppCommandHandler make_shell_command_handler(boost::asio::any_io_executor ex,
                                                    std::shared_ptr<const CommandDispatcher> dispatcher);

}  // namespace tavo::app::commands

#include "app/commands/shell_bridge.hpp"

#include <boost/asio/strand.hpp>

#include "app/commands/async_body.hpp"
#include "base/run_on.hpp"

namespace tavo::app::commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<CommandResult> run_call(std::shared_ptr<const CommandDispatcher> dispatcher, const CommandDef* def,
                                        std::string args, std::string window) {
  auto call = dispatcher->prepare(*def, args);
  std::string().swap(args);  // the arguments hold what they need; a long body goes now
  if (!call) co_return fail(std::move(call.error()));
  call->window = std::move(window);
  if (def->mode == CommandMode::sync) co_return dispatcher->run_sync(*call);
  const AsyncBodyEntry* async = dispatcher->async_body(*def);
  if (async == nullptr) co_return fail(not_built(def->name));
  co_return co_await async->body(std::move(*call));
}

}  // namespace

shell::AppCommandHandler make_shell_command_handler(asio::any_io_executor ex,
                                                    std::shared_ptr<const CommandDispatcher> dispatcher) {
  auto sync_strand = asio::make_strand(ex);
  return [ex, sync_strand, dispatcher](std::string name, std::string args, std::string window)
             -> asio::awaitable<std::optional<Result<shell::CommandOutput>>> {
    const CommandDef* def = find_command(name);
    if (def == nullptr) co_return std::nullopt;
    // A strand runs what is posted to it in posting order: the shell's delivery order.
    // An asynchronous command runs on a strand of its own.
    asio::any_io_executor where =
        def->mode == CommandMode::sync ? asio::any_io_executor(sync_strand) : asio::make_strand(ex);
    CommandResult r = co_await run_on(where, run_call(dispatcher, def, std::move(args), std::move(window)));
    co_return std::optional<Result<shell::CommandOutput>>(std::move(r));
  };
}

}  // namespace tavo::app::commands

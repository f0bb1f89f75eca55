#include "app/commands/remote_files.hpp"

#include <boost/json/value.hpp>

#include "app/commands/answers.hpp"
#include "app/state/clients_table.hpp"
#include "remote/client/file_requests.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;

asio::awaitable<CommandResult> list_remote_files_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  TRY_CO(auto listing, co_await remote::client::list_files_with_origin(*client, a.text(1), a.opt_text(2), false));
  co_return record_value(listing);
}

asio::awaitable<CommandResult> create_remote_dir_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  TRY_CO_VOID(co_await remote::client::create_dir_with_origin(*client, a.text(1), a.text(2), false));
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> delete_remote_file_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  TRY_CO_VOID(co_await remote::client::delete_file_with_origin(*client, a.text(1), a.text(2), false));
  co_return boost::json::value(nullptr);
}

constexpr AsyncBodyEntry kRemoteFileAsyncBodies[] = {
    {"list_remote_files", &list_remote_files_body},
    {"create_remote_dir", &create_remote_dir_body},
    {"delete_remote_file", &delete_remote_file_body},
};

}  // namespace

std::span<const AsyncBodyEntry> remote_file_async_bodies() { return kRemoteFileAsyncBodies; }

}  // namespace tavo::app::commands

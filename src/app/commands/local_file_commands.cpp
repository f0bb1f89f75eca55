#include "app/commands/local_file_commands.hpp"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/answers.hpp"
#include "app/commands/blocking_call.hpp"
#include "app/state/clients_table.hpp"
#include "base/utf8.hpp"
#include "remote/client/file_download.hpp"
#include "remote/server/fs_scope_ops.hpp"

namespace tavo::app::commands {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using proto::records::RemoteFilesListing;

constexpr std::string_view kDownloadsAlias = "@downloads";

// A trimmed text naming no folder that could be made or deleted: blank, or a root.
bool blank_or_root(std::string_view trimmed) {
  return trimmed.empty() || !fs::path(trimmed).has_relative_path();
}

asio::awaitable<CommandResult> list_local_files(CommandCall call) {
  TRY_CO(BrowseFolder folder, locate_local_browse_dir(call.args.opt_text(0), call.owners.data_dir()));
  TRY_CO(auto joined, co_await join_blocking([folder = std::move(folder)] { return list_local_folder(folder); }));
  TRY_CO(auto listing, std::move(joined));
  co_return record_value(listing);
}

asio::awaitable<CommandResult> create_local_dir(CommandCall call) {
  TRY_CO(auto joined,
         co_await join_blocking([&call] { return create_local_folder(call.args.text(0), call.owners.data_dir()); }));
  TRY_CO_VOID(joined);
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> delete_local_file(CommandCall call) {
  TRY_CO(auto joined,
         co_await join_blocking([&call] { return delete_local_entry(call.args.text(0), call.owners.data_dir()); }));
  TRY_CO_VOID(joined);
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> pull_remote_file_to_local(CommandCall call) {
  const auto& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  const std::optional<std::string> local_dir = a.opt_text(3);
  TRY_CO(BrowseFolder folder,
         locate_local_browse_dir(local_dir ? std::string_view(*local_dir) : kDownloadsAlias, call.owners.data_dir()));
  remote::client::DownloadFolder into;
  into.shown = folder.path;
  into.open = [folder]() -> Result<UniqueFd> {
    auto fd = open_browse_folder(folder, O_PATH | O_DIRECTORY, true);
    if (!fd) return fail(browse_open_error(fd.error(), folder.path));
    return std::move(*fd);
  };
  into.keep_existing = true;  // the host chose the name: it never replaces a file of ours
  into.mode = 0600;
  TRY_CO(auto outcome, co_await remote::client::pull_remote_file_to_local_inner(*client, a.text(1), a.text(2),
                                                                               std::move(into)));
  co_return record_value(outcome);
}

constexpr AsyncBodyEntry kLocalFileAsyncBodies[] = {
    {"list_local_files", &list_local_files},
    {"create_local_dir", &create_local_dir},
    {"delete_local_file", &delete_local_file},
    {"pull_remote_file_to_local", &pull_remote_file_to_local},
};

}  // namespace

Result<RemoteFilesListing> list_local_folder(const BrowseFolder& folder) {
  // Canonical through the base only: below it the path is what was checked, and a link
  // swapped in there since must not rename the folder in the answer.
  std::error_code ec;
  fs::path shown = fs::canonical(folder.base, ec);
  shown = ec ? folder.path : (folder.below.empty() ? shown : shown / folder.below);
  const std::string current = to_utf8_lossy(shown.string());
  auto fd = open_browse_folder(folder, O_RDONLY | O_DIRECTORY);
  if (!fd && (fd.error() == EXDEV || fd.error() == ELOOP)) return fail(browse_open_error(fd.error(), shown));
  auto entries = fd ? remote::server::list_dir_entries_at(fd->get(), current, true)
                    : std::expected<std::vector<proto::records::RemoteFileEntry>, int>(std::unexpected(fd.error()));
  if (!entries) return fail("unable to read " + current + ": " + local_os_error(entries.error()));
  RemoteFilesListing listing;
  listing.target_id = "local";
  listing.current_path = current;
  if (const fs::path parent = shown.parent_path(); !parent.empty() && parent != shown)
    listing.parent_path = to_utf8_lossy(parent.string());
  listing.entries = std::move(*entries);
  return listing;
}

Result<void> create_local_folder(std::string_view path, const fs::path& data_dir) {
  const std::string_view trimmed = trim_white_space(path);
  if (blank_or_root(trimmed)) return fail("invalid directory path");
  TRY(const BrowseFolder folder, locate_local_path(trimmed, data_dir));
  auto made = open_browse_folder(folder, O_PATH | O_DIRECTORY, true);
  if (!made) return fail(browse_open_error(made.error(), folder.path));
  return {};
}

Result<void> delete_local_entry(std::string_view path, const fs::path& data_dir) {
  const std::string_view trimmed = trim_white_space(path);
  if (blank_or_root(trimmed)) return fail("refusing to delete root path");
  auto entry = locate_local_entry(trimmed, data_dir);
  if (!entry || entry->below.empty()) {
    // The base named by its own path lies outside when its folder is located first.
    auto whole = locate_local_path(trimmed, data_dir);
    if ((whole && whole->below.empty()) || (entry && entry->below.empty()))
      return fail("refusing to delete the browse folder itself");
    return fail(std::move(entry.error()));
  }
  const BrowseFolder& folder = *entry;
  // The entry itself is taken as it is: a link is removed, never followed.
  const BrowseFolder parent{folder.path.parent_path(), folder.base, folder.below.parent_path()};
  auto parent_fd = open_browse_folder(parent, O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return fail(browse_open_error(parent_fd.error(), parent.path));
  auto removed = remote::server::remove_entry_at(parent_fd->get(), folder.below.filename().native());
  if (!removed) return fail(local_os_error(removed.error().err));
  return {};
}

std::span<const AsyncBodyEntry> local_file_async_bodies() { return kLocalFileAsyncBodies; }

}  // namespace tavo::app::commands

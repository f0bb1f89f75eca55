#pragma once
// Files of a host's target, one request each: list a folder, look at one path, create a
// folder, delete. Paths go to the host exactly as given; the host resolves them within its
// own file scope and decides what is allowed. `mcp_origin` marks a call made for the
// automation agent (the host may allow it less). Every call waits up to 15 s.
//
// Errors: those of `call_rpc` unchanged; "unexpected ListFiles reply: {}" (StatFile,
// CreateDir, DeleteFile) with the text form of any other event.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "proto/records/entries.hpp"
#include "remote/client/trp_remote_client.hpp"

namespace tavo::remote::client {

/// The listing of `path` (the host's starting folder when none).
asio::awaitable<Result<proto::records::RemoteFilesListing>> list_files_with_origin(
    TrpRemoteClient& client, std::string target_id, std::optional<std::string> path, bool mcp_origin);
/// The entry of `path`, or none when the host gives none.
asio::awaitable<Result<std::optional<proto::records::RemoteFileEntry>>> stat_file_with_origin(
    TrpRemoteClient& client, std::string target_id, std::string path, bool mcp_origin);
asio::awaitable<Result<void>> create_dir_with_origin(TrpRemoteClient& client, std::string target_id,
                                                     std::string path, bool mcp_origin);
asio::awaitable<Result<void>> delete_file_with_origin(TrpRemoteClient& client, std::string target_id,
                                                      std::string path, bool mcp_origin);

}  // namespace tavo::remote::client

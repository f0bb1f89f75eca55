#include "remote/client/file_requests.hpp"

#include "remote/client/reply_match.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;
using detail::call_expecting;

namespace {
constexpr std::uint64_t kFileRequestSecs = 15;
}  // namespace

asio::awaitable<Result<proto::records::RemoteFilesListing>> list_files_with_origin(
    TrpRemoteClient& client, std::string target_id, std::optional<std::string> path, bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::ListFiles{std::move(target_id), std::move(path), mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::FilesList>(client, std::move(request), kFileRequestSecs,
                                                                   "unexpected ListFiles reply: "));
  proto::records::RemoteFilesListing out;
  out.target_id = std::move(reply.target_id);
  out.current_path = std::move(reply.current_path);
  out.parent_path = std::move(reply.parent_path);
  out.entries = std::move(reply.entries);
  co_return out;
}

asio::awaitable<Result<std::optional<proto::records::RemoteFileEntry>>> stat_file_with_origin(
    TrpRemoteClient& client, std::string target_id, std::string path, bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::StatFile{std::move(target_id), std::move(path), mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::FileStat>(client, std::move(request), kFileRequestSecs,
                                                                  "unexpected StatFile reply: "));
  // The entry decides, whatever "exists" says.
  co_return std::move(reply.entry);
}

asio::awaitable<Result<void>> create_dir_with_origin(TrpRemoteClient& client, std::string target_id,
                                                     std::string path, bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::CreateDir{std::move(target_id), std::move(path), mcp_origin};
  TRY_CO_VOID(co_await call_expecting<pm::evt::ActionOk>(client, std::move(request), kFileRequestSecs,
                                                         "unexpected CreateDir reply: "));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_file_with_origin(TrpRemoteClient& client, std::string target_id,
                                                      std::string path, bool mcp_origin) {
  pm::TrpRpcRequest request = pm::req::DeleteFile{std::move(target_id), std::move(path), mcp_origin};
  TRY_CO_VOID(co_await call_expecting<pm::evt::ActionOk>(client, std::move(request), kFileRequestSecs,
                                                         "unexpected DeleteFile reply: "));
  co_return Result<void>{};
}

}  // namespace tavo::remote::client

#include "remote/client/terminals.hpp"

#include <algorithm>

#include "remote/client/reply_match.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::remote::client {

namespace pm = proto::messages;
namespace wire = proto::wire;
using detail::call_expecting;

namespace {

TerminalAttachment apply_attached(TrpRemoteClient& client, pm::evt::TerminalAttached reply) {
  TerminalAttachment out;
  if (auto snapshot = ws::base64_decode(reply.payload_base64)) out.snapshot = std::move(*snapshot);
  client.upsert_cached_terminal(reply.summary);
  out.summary = std::move(reply.summary);
  out.hydrate_mode = std::move(reply.hydrate_mode);
  out.term_num = reply.term_num;
  return out;
}

std::vector<proto::records::RemoteTerminalSummary> apply_snapshot(TrpRemoteClient& client,
                                                                  pm::evt::TerminalsSnapshot reply) {
  client.set_cached_terminals(reply.sessions);
  return std::move(reply.sessions);
}

Result<void> queue_terminal_packet(TrpRemoteClient& client, std::vector<std::uint8_t> packet) {
  if (!client.send_input_packet(std::move(packet))) return fail("disconnected");
  return {};
}

}  // namespace

TerminalSize held_terminal_size(std::uint64_t cols, std::uint64_t rows) {
  return {static_cast<std::uint16_t>(std::clamp<std::uint64_t>(cols, 20, 400)),
          static_cast<std::uint16_t>(std::clamp<std::uint64_t>(rows, 6, 200))};
}

asio::awaitable<Result<TerminalAttachment>> open_terminal(TrpRemoteClient& client, std::string target_id,
                                                          std::optional<std::string> custom_title,
                                                          std::optional<std::string> shell,
                                                          std::optional<std::string> cwd, std::uint16_t cols,
                                                          std::uint16_t rows, bool persistent, bool mcp_origin) {
  pm::req::OpenTerminal open;
  open.target_id = std::move(target_id);
  open.custom_title = std::move(custom_title);
  open.shell = std::move(shell);
  open.cols = cols;
  open.rows = rows;
  open.cwd = std::move(cwd);
  open.persistent = persistent;
  open.mcp_origin = mcp_origin;
  pm::TrpRpcRequest request = std::move(open);
  TRY_CO(auto reply, co_await call_expecting<pm::evt::TerminalAttached>(client, std::move(request), 15,
                                                                          "unexpected open_terminal reply: "));
  co_return apply_attached(client, std::move(reply));
}

asio::awaitable<Result<TerminalAttachment>> attach_terminal(TrpRemoteClient& client, std::string target_id,
                                                            std::string term_id, std::uint16_t cols,
                                                            std::uint16_t rows,
                                                            std::optional<std::uint64_t> known_offset,
                                                            bool mcp_origin) {
  pm::TrpRpcRequest request =
      pm::req::AttachTerminal{std::move(target_id), std::move(term_id), cols, rows, known_offset, mcp_origin};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::TerminalAttached>(client, std::move(request), 15,
                                                                          "unexpected attach_terminal reply: "));
  co_return apply_attached(client, std::move(reply));
}

asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> list_terminals(
    TrpRemoteClient& client, std::string target_id) {
  pm::TrpRpcRequest request = pm::req::ListTerminals{std::move(target_id)};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::TerminalsSnapshot>(client, std::move(request), 10,
                                                                           "unexpected list_terminals reply: "));
  co_return apply_snapshot(client, std::move(reply));
}

asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> close_terminal(
    TrpRemoteClient& client, std::string target_id, std::string term_id, bool force_kill) {
  pm::TrpRpcRequest request = pm::req::CloseTerminal{std::move(target_id), std::move(term_id), force_kill};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::TerminalsSnapshot>(client, std::move(request), 10,
                                                                           "unexpected close_terminal reply: "));
  co_return apply_snapshot(client, std::move(reply));
}

asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> detach_terminal(
    TrpRemoteClient& client, std::string target_id, std::string term_id) {
  pm::TrpRpcRequest request = pm::req::DetachTerminal{std::move(target_id), std::move(term_id)};
  auto reply = co_await client.call_rpc(std::move(request), 10);
  // A host without terminals of its own only acknowledges: what we knew still stands.
  if (reply && std::holds_alternative<pm::evt::ActionOk>(*reply)) co_return client.cached_terminals();
  TRY_CO(auto list, detail::expect_reply<pm::evt::TerminalsSnapshot>(std::move(reply),
                                                                      "unexpected detach_terminal reply: "));
  co_return apply_snapshot(client, std::move(list));
}

asio::awaitable<Result<std::vector<proto::records::RemoteTerminalSummary>>> rename_terminal(
    TrpRemoteClient& client, std::string target_id, std::string term_id, std::optional<std::string> custom_title) {
  pm::TrpRpcRequest request =
      pm::req::RenameTerminal{std::move(target_id), std::move(term_id), std::move(custom_title)};
  TRY_CO(auto reply, co_await call_expecting<pm::evt::TerminalsSnapshot>(client, std::move(request), 10,
                                                                           "unexpected rename_terminal reply: "));
  co_return apply_snapshot(client, std::move(reply));
}

asio::awaitable<Result<pm::evt::TerminalEnvironment>> check_terminal_environment(TrpRemoteClient& client,
                                                                                 std::string target_id) {
  pm::TrpRpcRequest request = pm::req::CheckTerminalEnvironment{std::move(target_id)};
  co_return co_await call_expecting<pm::evt::TerminalEnvironment>(client, std::move(request), 10,
                                                                  "unexpected check_terminal_environment reply: ");
}

asio::awaitable<Result<pm::evt::TerminalAccessResult>> verify_terminal_access(TrpRemoteClient& client,
                                                                              std::string target_id,
                                                                              std::string credential,
                                                                              bool unlock_desktop) {
  pm::TrpRpcRequest request =
      pm::req::VerifyTerminalAccess{std::move(target_id), std::move(credential), unlock_desktop};
  co_return co_await call_expecting<pm::evt::TerminalAccessResult>(client, std::move(request), 12,
                                                                   "unexpected verify_terminal_access reply: ");
}

asio::awaitable<Result<std::string>> open_local_terminal_co_view(TrpRemoteClient& client, std::string target_id,
                                                                 std::string term_id) {
  pm::TrpRpcRequest request = pm::req::OpenLocalTerminalCoView{std::move(target_id), std::move(term_id)};
  TRY_CO(auto ok, co_await call_expecting<pm::evt::ActionOk>(client, std::move(request), 12,
                                                             "unexpected open_local_terminal_co_view reply: "));
  co_return std::move(ok.detail);
}

Result<void> send_terminal_input(TrpRemoteClient& client, std::uint16_t term_num,
                                 std::span<const std::uint8_t> data) {
  if (!client.is_connected()) return fail("disconnected");
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kTerminalInputPiece));
    std::vector<std::uint8_t> packet(wire::TermData::kHeaderSize + piece.size());
    if (!wire::encode_term_data(term_num, 0, piece, packet)) return fail("disconnected");
    TRY_VOID(queue_terminal_packet(client, std::move(packet)));
    data = data.subspan(piece.size());
  }
  return {};
}

Result<void> send_terminal_resize(TrpRemoteClient& client, std::uint16_t term_num, std::uint16_t cols,
                                  std::uint16_t rows, std::uint16_t pixel_width, std::uint16_t pixel_height) {
  const auto bytes = wire::TermResizePacket::encode({term_num, cols, rows, pixel_width, pixel_height});
  return queue_terminal_packet(client, {bytes.begin(), bytes.end()});
}

Result<void> send_terminal_signal(TrpRemoteClient& client, std::uint16_t term_num, wire::TermSignalCode signal) {
  const auto bytes = wire::TermSignalPacket::encode({term_num, signal});
  return queue_terminal_packet(client, {bytes.begin(), bytes.end()});
}

Result<void> send_terminal_ack(TrpRemoteClient& client, std::uint16_t term_num, std::uint64_t offset,
                               std::uint32_t window) {
  const auto bytes = wire::TermAckPacket::encode({term_num, offset, window});
  return queue_terminal_packet(client, {bytes.begin(), bytes.end()});
}

TerminalDrain drain_terminal_output(TrpRemoteClient& client, std::uint16_t term_num) {
  TerminalDrain out;
  std::deque<TerminalChunk> chunks = client.take_terminal_output(term_num);
  if (!chunks.empty()) {
    std::size_t total = 0;
    for (const auto& c : chunks) total += c.second.size();
    out.bytes.reserve(total);
    for (const auto& c : chunks) out.bytes.insert(out.bytes.end(), c.second.begin(), c.second.end());
    const auto& last = chunks.back();
    const std::uint64_t len = last.second.size();
    out.end_offset = last.first > UINT64_MAX - len ? UINT64_MAX : last.first + len;
    out.has_output = true;
    (void)send_terminal_ack(client, term_num, out.end_offset, kTerminalAckWindow);
  }
  out.exit = client.take_terminal_exit(term_num);
  return out;
}

asio::awaitable<Result<OpenedTerminal>> open_remote_terminal_inner(
    TrpRemoteClient& client, std::string target_id, std::optional<std::string> custom_title,
    std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows, std::optional<std::string> cwd,
    std::optional<bool> persistent) {
  const TerminalSize size = held_terminal_size(cols, rows);
  const bool keep = persistent.value_or(true);
  TRY_CO(auto attached, co_await open_terminal(client, std::move(target_id), std::move(custom_title),
                                               std::move(shell), std::move(cwd), size.cols, size.rows, keep, false));
  OpenedTerminal out;
  out.summary = std::move(attached.summary);
  out.hydrate_mode = std::move(attached.hydrate_mode);
  out.term_num = attached.term_num;
  out.snapshot_base64 = ws::base64_encode(attached.snapshot);
  co_return out;
}

}  // namespace tavo::remote::client

// The tools of one family: remote files, transfers and tunnels. Every request carries
// mcp_origin, so the host's own file scope and MCP switches decide as well. Local files
// come from and go to the one transfer folder the backend host opens, beneath which every
// checked path is opened again at use. All answer "acked".

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <boost/json/array.hpp>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "remote/client/file_download.hpp"
#include "remote/client/file_requests.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/client/port_forward.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/typed_requests.hpp"
#include "remote/mcp_core/args.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/local_paths.hpp"
#include "remote/mcp_core/tool_bodies.hpp"

namespace tavo::remote::mcp_core {
namespace {

std::optional<std::string_view> file_lease_mode_of(const boost::json::value& arguments) {
  const auto* v = object_member(arguments, "lease_mode");
  return v && v->is_string() ? std::optional<std::string_view>(v->get_string()) : std::nullopt;
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;

constexpr std::uint64_t kDefaultReadBytes = 262'144;
constexpr std::uint64_t kMaxReadBytes = 2'097'152;
constexpr std::uint64_t kBinaryProbeBytes = 8'192;
constexpr std::size_t kMaxWriteBytes = 262'144;
constexpr std::uint64_t kMaxTunnelTtlSecs = 86'400;

McpToolOutcome file_tool_acked(object result) {
  result["ok"] = true;
  return McpToolSuccess{value(std::move(result)), IdemDeliveryState::Acked};
}

McpStructuredError file_error(std::string code, std::string message) {
  return McpStructuredError::make(std::move(code), std::move(message), false, false);
}

enum class Gate { not_paused, background_or_operate, call_lease };

// The start every body shares: the host and target, the mode check, then the target's MCP
// permission (none for `scope` empty).
asio::awaitable<McpResult<McpResolvedTarget>> open_tool_call(McpToolCall& call, Gate gate, std::string_view scope) {
  auto resolved = co_await call.resolve();
  if (!resolved) co_return resolved;
  const std::string host = resolved->client->host_id();
  auto& engine = call.engine;
  McpResult<McpSessionTriad> mode =
      gate == Gate::not_paused ? engine.sessions().require_not_paused(host)
      : gate == Gate::call_lease
          ? engine.sessions().require_background_or_operate_with_call_lease(host, file_lease_mode_of(call.arguments))
          : engine.sessions().require_background_or_operate_mode(host);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  if (!scope.empty()) {
    if (auto allowed = check_target_mcp_scope(resolved->target, scope); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
  }
  co_return resolved;
}

// The value of `key`, else of `alias` when `key` is missing: a text non-blank once trimmed.
std::optional<std::string> key_or_alias_text(const value& args, std::string_view key, std::string_view alias) {
  return optional_trimmed_str(args, object_member(args, key) ? key : alias);
}

// ---- The transfer folder --------------------------------------------------------------

struct CheckedLocalPath {
  McpTransferFolder folder;
  LocalTransferPath path;
};

McpResult<CheckedLocalPath> check_local_path(McpAdapterEngine& engine, std::string_view text, bool allow_missing) {
  auto folder = engine.backend().transfer_folder();
  if (!folder) return std::unexpected(file_error("IO_ERROR", "MCP transfer folder is unavailable: " + folder.error()));
  LocalPathPolicy policy{engine.backend().data_dir(), folder->path};
  auto checked = validate_local_mcp_transfer_path(text, allow_missing, policy);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return CheckedLocalPath{std::move(*folder), std::move(*checked)};
}

// A failure to open what was checked: a link met on the way is the folder's scope.
McpStructuredError open_error(int err, const fs::path& shown) {
  if (err == EXDEV || err == ELOOP) {
    return file_error("FILESYSTEM_SCOPE_DENIED", "local path '" + to_utf8_lossy(shown.string()) +
                                                     "' changed while it was opened (a link inside the MCP transfer folder)");
  }
  return file_error("IO_ERROR",
                    "unable to open " + to_utf8_lossy(shown.string()) + ": " + std::system_category().message(err));
}

// The private staging folder of one call, removed with its contents when the call ends
// in any way (also when its task is dropped).
struct StagingDir {
  fs::path path;
  explicit StagingDir(fs::path p) : path(std::move(p)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The start of a body with a required "path": the checks, then the path as sent.
struct PathCall {
  McpResolvedTarget on;
  std::string path;
};
asio::awaitable<McpResult<PathCall>> open_path_call(McpToolCall& call, Gate gate, std::string_view scope) {
  auto on = co_await open_tool_call(call, gate, scope);
  if (!on) co_return std::unexpected(std::move(on.error()));
  const auto path = required_str(call.arguments, "path");
  if (!path) co_return std::unexpected(path.error());
  co_return PathCall{std::move(*on), std::string(*path)};
}

// ---- tavo_fs_list, _stat, _mkdir, _delete --------------------------------------------

asio::awaitable<McpToolOutcome> fs_list(McpToolCall& call) {
  auto on = co_await open_tool_call(call, Gate::not_paused, "file_read");
  if (!on) co_return std::unexpected(std::move(on.error()));
  std::optional<std::string> path;
  if (const auto* p = object_member(call.arguments, "path"); p && p->is_string()) path = std::string(p->get_string());
  auto listing = co_await client::list_files_with_origin(*on->client, on->target.id, std::move(path), true);
  if (!listing) co_return std::unexpected(McpStructuredError::from_backend_err(listing.error(), false));
  co_return file_tool_acked(object{{"listing", json::write_record(*listing)}});
}

asio::awaitable<McpToolOutcome> fs_stat(McpToolCall& call) {
  auto c = co_await open_path_call(call, Gate::not_paused, "file_read");
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto entry = co_await client::stat_file_with_origin(*c->on.client, c->on.target.id, c->path, true);
  if (!entry) co_return std::unexpected(McpStructuredError::from_backend_err(entry.error(), false));
  const bool exists = entry->has_value();
  co_return file_tool_acked(object{{"path", c->path},
                                   {"exists", exists},
                                   {"entry", exists ? value(json::write_record(**entry)) : value(nullptr)}});
}

asio::awaitable<McpToolOutcome> fs_mkdir(McpToolCall& call) {
  auto c = co_await open_path_call(call, Gate::background_or_operate, "file_write");
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto made = co_await client::create_dir_with_origin(*c->on.client, c->on.target.id, c->path, true);
  if (!made) co_return std::unexpected(McpStructuredError::from_backend_err(made.error(), true));
  co_return file_tool_acked(object{{"path", c->path}});
}

asio::awaitable<McpToolOutcome> fs_delete(McpToolCall& call) {
  auto c = co_await open_path_call(call, Gate::background_or_operate, "file_write");
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto gone = co_await client::delete_file_with_origin(*c->on.client, c->on.target.id, c->path, true);
  if (!gone) co_return std::unexpected(McpStructuredError::from_backend_err(gone.error(), true));
  co_return file_tool_acked(object{{"path", c->path}, {"deleted", true}});
}

// ---- tavo_fs_read_text, _write_text ---------------------------------------------------

// Only what the answer and the binary probe need is fetched: the first max(limit, probe)
// bytes, however large the file.
asio::awaitable<McpToolOutcome> fs_read_text(McpToolCall& call) {
  auto c = co_await open_path_call(call, Gate::not_paused, "file_read");
  if (!c) co_return std::unexpected(std::move(c.error()));
  const std::uint64_t limit = std::min(optional_u64(call.arguments, "max_bytes").value_or(kDefaultReadBytes), kMaxReadBytes);
  auto head = co_await client::read_remote_file_head(*c->on.client, c->on.target.id, c->path,
                                                     std::max(limit, kBinaryProbeBytes), true);
  if (!head) co_return std::unexpected(McpStructuredError::from_backend_err(head.error(), false));
  const std::string_view bytes = head->bytes;
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    co_return std::unexpected(file_error(
        "BINARY_FILE_REJECTED",
        "target file appears to be binary (contains NUL bytes); use tavo_fs_download instead of tavo_fs_read_text"));
  }
  co_return file_tool_acked(object{{"path", c->path},
                                   {"total_bytes", head->total_bytes},
                                   {"truncated", head->total_bytes > limit},
                                   {"content", to_utf8_lossy(bytes.substr(0, static_cast<std::size_t>(limit)))}});
}

asio::awaitable<McpToolOutcome> fs_write_text(McpToolCall& call) {
  auto c = co_await open_path_call(call, Gate::background_or_operate, "file_write");
  if (!c) co_return std::unexpected(std::move(c.error()));
  const auto* content = object_member(call.arguments, "content");
  if (!content || !content->is_string()) co_return std::unexpected(invalid_argument("missing 'content'"));
  const std::string_view text = content->get_string();
  if (text.size() > kMaxWriteBytes) {
    co_return std::unexpected(file_error("MESSAGE_TOO_LARGE",
                                         "tavo_fs_write_text is capped at 256 KiB; use tavo_fs_upload for larger files"));
  }
  auto dest = split_remote_dest_dir_and_filename(c->path);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  auto made = create_private_mcp_tmp_subdir(call.engine.backend().data_dir());
  if (!made) co_return std::unexpected(std::move(made.error()));
  const StagingDir staging(std::move(*made));
  const fs::path staged = staging.path / dest->file_name;
  if (auto written = atomic_write_string(staged, text); !written) {
    co_return std::unexpected(file_error("IO_ERROR", "temp write failed: " + written.error()));
  }
  auto sent = co_await client::upload_and_push_file_as_with_origin(*c->on.client, c->on.target.id, staged, dest->dir,
                                                                   dest->file_name, true);
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return file_tool_acked(
      object{{"path", sent->first}, {"bytes_written", text.size()}, {"dedup_hit", sent->second}});
}

// ---- tavo_fs_upload, tavo_fs_download ---------------------------------------------------

// Where an upload goes: a folder (none: the host's default) and a name (none: the local
// file's). A destination that may be a folder on the host is asked about first.
asio::awaitable<McpResult<RemoteDest>> upload_destination(McpToolCall& call, const McpResolvedTarget& on) {
  RemoteDest out;
  const auto dest = key_or_alias_text(call.arguments, "remote_path", "path");
  if (!dest) {
    out.dir = optional_trimmed_str(call.arguments, "remote_dir");
    co_return out;
  }
  const std::string& d = *dest;
  if (d.back() == '/' || d.back() == '\\' || d == "~") {
    out.dir = d;
    co_return out;
  }
  if (d == ".") co_return out;
  // A failed probe is no answer: the destination is then taken as a file path.
  auto probed = co_await client::stat_file_with_origin(*on.client, on.target.id, d, true);
  if (probed && *probed && (*probed)->is_dir) {
    out.dir = d;
    co_return out;
  }
  co_return split_remote_dest_dir_and_filename(d);
}

asio::awaitable<McpToolOutcome> fs_upload(McpToolCall& call) {
  auto on = co_await open_tool_call(call, Gate::call_lease, "file_write");
  if (!on) co_return std::unexpected(std::move(on.error()));
  const auto local = required_str(call.arguments, "local_path");
  if (!local) co_return std::unexpected(local.error());
  auto checked = check_local_path(call.engine, *local, false);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // What is sent is the file opened here, beneath the folder: a link swapped in after
  // the check fails the open instead of leading elsewhere.
  auto source = checked->folder.open(checked->path.below, O_RDONLY | O_CLOEXEC | O_NOCTTY, false);
  if (!source) co_return std::unexpected(open_error(source.error(), checked->path.canonical));
  struct stat st{};
  if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_return std::unexpected(file_error("FILE_NOT_FOUND", "local file does not exist: " +
                                                               to_utf8_lossy(checked->path.canonical.string())));
  }
  auto dest = co_await upload_destination(call, *on);
  if (!dest) co_return std::unexpected(std::move(dest.error()));
  client::UploadRequest request;
  request.transfer_kind = "file";
  request.dest_dir = std::move(dest->dir);
  if (!dest->file_name.empty()) request.file_name = std::move(dest->file_name);
  request.local_path = checked->path.canonical;
  request.target_id = on->target.id;
  request.mcp_origin = true;
  auto sent = co_await client::upload_chunked_from_fd(*on->client, std::move(request), std::move(*source));
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return file_tool_acked(object{{"remote_path", sent->detail}, {"dedup_hit", sent->instant_dedup_hit}});
}

asio::awaitable<McpToolOutcome> fs_download(McpToolCall& call) {
  auto on = co_await open_tool_call(call, Gate::background_or_operate, "file_read");
  if (!on) co_return std::unexpected(std::move(on.error()));
  const auto remote = key_or_alias_text(call.arguments, "remote_path", "path");
  if (!remote) co_return std::unexpected(invalid_argument("tavo_fs_download requires 'remote_path' (or 'path')"));
  const auto local_path = optional_trimmed_str(call.arguments, "local_path");
  const auto local_dir = optional_trimmed_str(call.arguments, "local_dir");
  if (!local_path && !local_dir) {
    co_return std::unexpected(invalid_argument("tavo_fs_download requires either 'local_dir' or 'local_path'"));
  }
  const std::string& text = local_path ? *local_path : *local_dir;
  auto checked = check_local_path(call.engine, text, true);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const LocalTransferPath& at = checked->path;
  std::error_code ec;
  const bool into_dir = !local_path || text.back() == '/' || text.back() == '\\' || fs::is_directory(at.canonical, ec);
  const fs::path dir = into_dir ? at.below : at.below.parent_path();
  std::optional<std::string> name;
  if (!into_dir) name = at.below.filename().string();
  // The folder is opened (made when missing) before anything is asked of the host.
  auto opened = checked->folder.open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, true);
  if (!opened) co_return std::unexpected(open_error(opened.error(), checked->folder.path / dir));
  auto handle = std::make_shared<UniqueFd>(std::move(*opened));
  client::DownloadFolder folder;
  folder.shown = dir.empty() ? checked->folder.path : checked->folder.path / dir;
  folder.open = [handle]() -> Result<UniqueFd> {
    UniqueFd fd(::fcntl(handle->get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return fail(std::system_category().message(errno));
    return fd;
  };
  // A file of the same name stays: the download takes "name (1).ext" instead.
  folder.keep_existing = true;
  auto saved = co_await client::download_remote_file_into(*on->client, on->target.id, *remote, std::move(folder),
                                                          true, std::move(name));
  if (!saved) co_return std::unexpected(McpStructuredError::from_backend_err(saved.error(), true));
  co_return file_tool_acked(object{{"local_path", saved->path}, {"bytes", saved->size}});
}

// ---- tavo_tunnel_open, _list, _close ----------------------------------------------------

// A forward as the agent reads it: the host's refusal of its latest connection as the
// error the agent would have met calling the host itself.
value forward_value(const client::LocalPortForwardInfo& info, std::string_view host_platform) {
  value v = json::write_record(info);
  if (info.last_error) {
    v.as_object()["last_error"] = host_request_error(host_platform, *info.last_error, false).to_json();
  }
  return v;
}

// Whether the host carries TCP forwards for the agent, as it says of its targets now: a
// forward it refuses would answer ok here and then reset every connection. When the host
// does not answer the question, what it said before stands.
asio::awaitable<McpResult<void>> check_host_forwards(const McpResolvedTarget& on) {
  auto targets = co_await client::refresh_targets(*on.client);
  if (!targets) targets = on.client->cached_targets();
  if (targets->empty()) targets->push_back(on.target);
  const auto now = std::ranges::find(*targets, on.target.id, &proto::records::RemoteTargetSummary::id);
  if (auto granted = check_target_mcp_scope(now == targets->end() ? on.target : *now, "terminal_exec"); !granted) {
    co_return std::unexpected(std::move(granted.error()));
  }
  bool terminals = false;
  for (const auto& t : *targets) {
    const auto& terminal = t.capabilities.terminal;
    if (!terminal) continue;
    terminals = true;
    if (terminal->supports_tcp_tunnel && terminal->tcp_tunnel_scope != "disabled") co_return McpResult<void>{};
  }
  if (!terminals) co_return std::unexpected(terminal_refusal_error(on.client->host_platform()));
  co_return std::unexpected(file_error("PERM_TUNNEL_TARGET_BLOCKED", "TCP port forwarding is disabled on this host"));
}

asio::awaitable<McpToolOutcome> tunnel_open(McpToolCall& call) {
  auto on = co_await open_tool_call(call, Gate::background_or_operate, "terminal_exec");
  if (!on) co_return std::unexpected(std::move(on.error()));
  const value& args = call.arguments;
  const auto remote_host = required_str(args, "remote_host");
  if (!remote_host) co_return std::unexpected(remote_host.error());
  const auto remote_port = optional_u64(args, "remote_port");
  if (!remote_port || *remote_port < 1 || *remote_port > 65'535) {
    co_return std::unexpected(invalid_argument("remote_port must be an integer in 1..=65535"));
  }
  const auto local_port = optional_u64(args, "local_port").value_or(0);
  if (local_port > 65'535) co_return std::unexpected(invalid_argument("local_port must be in 0..=65535"));
  const auto* bind = object_member(args, "bind_ip");
  const auto bind_ip = normalize_loopback_bind_ip(bind && bind->is_string() ? std::string_view(bind->get_string())
                                                                            : std::string_view("127.0.0.1"));
  if (!bind_ip) co_return std::unexpected(invalid_argument(bind_ip.error()));
  client::LocalForwardRequest request;
  request.bind_ip = *bind_ip;
  request.local_port = static_cast<std::uint16_t>(local_port);
  request.remote_host = std::string(*remote_host);
  request.remote_port = static_cast<std::uint16_t>(*remote_port);
  request.target_id = on->target.id;
  if (const auto* label = object_member(args, "label"); label && label->is_string()) {
    request.label = std::string(label->get_string());
  }
  // A day at most, the longest the catalogue offers; 0 is none.
  if (const auto ttl = optional_u64(args, "ttl_secs"); ttl && *ttl > 0) request.ttl_secs = std::min(*ttl, kMaxTunnelTtlSecs);
  request.mcp_origin = true;
  if (auto carried = co_await check_host_forwards(*on); !carried) co_return std::unexpected(std::move(carried.error()));
  auto opened = co_await client::open_local_port_forward_with_origin(*on->client, std::move(request));
  if (!opened) co_return std::unexpected(McpStructuredError::from_backend_err(opened.error(), false));
  co_return file_tool_acked(object{{"tunnel", forward_value(*opened, on->client->host_platform())}});
}

McpStructuredError tunnel_list_e2ee_error() {
  return file_error("E2EE_REQUIRED", "tool 'tavo_tunnel_list' requires an end-to-end encrypted TRP session");
}

asio::awaitable<McpToolOutcome> tunnel_list(McpToolCall& call) {
  boost::json::array tunnels;
  std::vector<McpClient> clients;
  const bool named = optional_trimmed_str(call.arguments, "host_id").has_value();
  if (!named) {
    for (auto& c : call.engine.backend().list_connected_clients())
      if (c && c->is_connected()) clients.push_back(std::move(c));
  }
  if (clients.empty()) {
    auto resolved = co_await call.resolve();
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    if (!resolved->client->is_e2ee()) co_return std::unexpected(tunnel_list_e2ee_error());
    if (named) {
      if (auto free = call.engine.sessions().require_not_paused(resolved->client->host_id()); !free) {
        co_return std::unexpected(std::move(free.error()));
      }
    }
    clients.push_back(resolved->client);
  }
  for (const auto& c : clients) {
    if (!c->is_e2ee()) co_return std::unexpected(tunnel_list_e2ee_error());
    for (const auto& info : client::list_local_port_forwards(*c)) tunnels.push_back(forward_value(info, c->host_platform()));
  }
  co_return file_tool_acked(object{{"tunnels", std::move(tunnels)}});
}

asio::awaitable<McpToolOutcome> tunnel_close(McpToolCall& call) {
  const auto tunnel_id = optional_trimmed_str(call.arguments, "tunnel_id");
  const auto* all_value = object_member(call.arguments, "all");
  const bool all = all_value && all_value->is_bool() && all_value->get_bool();
  if (!all && !tunnel_id) {
    co_return std::unexpected(invalid_argument("tavo_tunnel_close requires either 'tunnel_id' or 'all': true"));
  }
  auto on = co_await open_tool_call(call, Gate::background_or_operate, "");
  if (!on) co_return std::unexpected(std::move(on.error()));
  std::optional<std::string_view> which;
  if (!all) which = *tunnel_id;
  const std::size_t closed = client::close_local_port_forward(*on->client, which);
  co_return file_tool_acked(object{{"closed_count", closed}});
}

constexpr McpNamedToolBody kFileBodies[] = {
    {"tavo_fs_list", fs_list},           {"tavo_fs_stat", fs_stat},
    {"tavo_fs_mkdir", fs_mkdir},         {"tavo_fs_delete", fs_delete},
    {"tavo_fs_read_text", fs_read_text}, {"tavo_fs_write_text", fs_write_text},
    {"tavo_fs_upload", fs_upload},       {"tavo_fs_download", fs_download},
    {"tavo_tunnel_open", tunnel_open},   {"tavo_tunnel_list", tunnel_list},
    {"tavo_tunnel_close", tunnel_close},
};

}  // namespace

std::span<const McpNamedToolBody> file_tool_bodies() { return kFileBodies; }

}  // namespace tavo::remote::mcp_core

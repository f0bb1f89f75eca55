#include "app/state/cloud_seams.hpp"

#include <mutex>
#include <utility>

#include "app/agent_host/local_agent_host.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "proto/cloud/self_hosted.hpp"
#include "base/runtime.hpp"
#include "diag/diag_log.hpp"
#include "remote/cloud/authority_key.hpp"
#include "remote/cloud/cloud_caches.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/cloud/mesh_agent.hpp"
#include "remote/cloud/mesh_api.hpp"
#include "remote/cloud/observed_address.hpp"
#include "remote/cloud/relay_session.hpp"
#include "remote/cloud/session_file.hpp"
#include "remote/mcp_core/catalogue.hpp"
#include "remote/net_profile/profile_store.hpp"

namespace tavo::app {

void init_cloud_authority_cache_dir(const std::filesystem::path& data_dir) {
  remote::cloud::set_cloud_authority_key_dir(data_dir);
}

std::filesystem::path cloud_authority_cache_dir() { return remote::cloud::cloud_authority_key_dir(); }

void set_prefer_official_relay_only(bool only_official) {
  remote::cloud::set_prefer_official_relay_only(only_official);
}

bool prefer_official_relay_only() { return remote::cloud::prefer_official_relay_only(); }

std::optional<std::string> derive_peer_code(std::string_view device_id) {
  if (trim_white_space(device_id).empty()) return std::nullopt;
  return proto::cloud::derive_peer_code(device_id);
}

std::string private_node_scope_id(std::optional<std::string_view> access_key) {
  return proto::cloud::private_node_scope_id(access_key);
}

void reset_network_transports(remote::cloud::CloudCaches& caches) {
  caches.http_clients.reset();
  remote::cloud::observed_address_cache().clear();
  caches.forget_network();
  caches.udp_paths->port_map.clear();
  caches.udp_paths->forget_udp_checks();
}

boost::asio::awaitable<Result<proto::records::DynamicNetworkProfile>> refresh_network_profile_from_account_cloud(
    const remote::cloud::CloudHttpClients& clients, std::optional<std::string> cloud_base_url) {
  std::string base = cloud_base_url.value_or(std::string());
  if (trim_white_space(base).empty()) base = remote::cloud::cloud_trust_settings().official_api_url;
  if (trim_white_space(base).empty()) co_return fail(std::string(remote::cloud::kCloudNotConfigured));
  co_return co_await remote::cloud::refresh_network_profile_from_cloud(clients.starts_direct(), std::move(base));
}

void clear_cloud_session(const std::filesystem::path& data_dir) {
  remote::cloud::remove_cloud_session_file(data_dir);
}

std::optional<PersistedCloudSession> load_cloud_session(const std::filesystem::path& data_dir) {
  init_cloud_authority_cache_dir(data_dir);
  auto session = remote::cloud::read_cloud_session_file(data_dir, remote::cloud::now_epoch_ms());
  if (!session) return std::nullopt;
  remote::cloud::use_cloud_authority_of(session->cloud_base_url);
  return session;
}

Result<void> save_cloud_session(const std::filesystem::path& data_dir, const PersistedCloudSession& session) {
  init_cloud_authority_cache_dir(data_dir);
  remote::cloud::use_cloud_authority_of(session.cloud_base_url);
  auto written = remote::cloud::write_cloud_session_file(data_dir, session);
  // Callers go on with the session in memory; the next start will not find it.
  if (!written) diag::record_diag(diag::DiagLevel::warn, "cloud.session", "cloud session not saved: " + written.error());
  return written;
}

void fetch_missing_cloud_authority_key(std::shared_ptr<remote::cloud::CloudCaches> caches,
                                       const std::string& cloud_base_url) {
  if (!remote::cloud::use_cloud_authority_of(cloud_base_url)) return;
  spawn_detached("cloud-authority-key",
                 [](std::shared_ptr<remote::cloud::CloudCaches> held, std::string base) -> boost::asio::awaitable<void> {
                   // A mismatch is logged there.
                   (void)co_await remote::cloud::verify_cloud_authority_key(held ? &held->http_clients : nullptr,
                                                                           std::move(base));
                 }(std::move(caches), cloud_base_url));
}

namespace {

template <class E>
std::optional<E> enum_named(std::string_view name) {
  for (const auto& entry : json::enum_names<E>) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

proto::cloud::MeshDeviceRegistration wire_registration(MeshDeviceRegistration r) {
  proto::cloud::MeshDeviceRegistration wire;
  wire.device_id = std::move(r.device_id);
  wire.display_name = std::move(r.display_name);
  wire.os_platform = std::move(r.os_platform);
  wire.node_kind = enum_named<proto::records::RemoteNodeKind>(r.node_kind).value_or(proto::records::RemoteNodeKind{});
  wire.apk_flavor = enum_named<proto::records::AndroidApkFlavor>(r.apk_flavor);
  wire.public_key_hex = std::move(r.public_key_hex);
  wire.trp_port = r.trp_port;
  wire.lan_addrs = std::move(r.lan_addrs);
  wire.wan_addrs = std::move(r.wan_addrs);
  wire.requires_pin = r.requires_pin;
  wire.targets = std::move(r.targets);
  return wire;
}

/// The local host as the agent serves it.
class HostingHooks final : public remote::cloud::MeshHostHooks {
 public:
  explicit HostingHooks(std::shared_ptr<LocalAgentHostBackend> host) : host_(std::move(host)) {}
  std::vector<proto::records::RemoteTargetSummary> list_targets() override { return host_->list_targets(); }
  bool requires_pin() override { return host_->requires_pin(); }
  boost::asio::awaitable<void> serve_relay(std::string relay_url) override {
    (void)co_await host_->serve_relay_leg(std::move(relay_url));  // its end is the relay session's end
  }

 private:
  std::shared_ptr<LocalAgentHostBackend> host_;
};

class RunningMeshAgent final : public CloudMeshHandle {
 public:
  explicit RunningMeshAgent(remote::cloud::CloudMeshHandle agent) : agent_(std::move(agent)) {}
  bool is_auth_expired() const override { return agent_.is_auth_expired(); }
  bool is_online() const override { return agent_.is_online(); }
  std::optional<std::string> last_error() const override { return agent_.last_error(); }
  std::optional<MeshProfile> latest_profile() const override {
    auto latest = agent_.latest_profile();
    if (!latest) return std::nullopt;
    return MeshProfile{std::move(std::get<0>(*latest)), std::move(std::get<2>(*latest))};
  }
  void note_profile(const MeshProfile& profile) override {
    agent_.note_profile(profile.display_name.value_or(std::string()), profile.avatar.value_or(std::string()));
  }
  void shutdown() override { agent_.shutdown(); }
  void reconnect_now() override { agent_.reconnect_now(); }

 private:
  remote::cloud::CloudMeshHandle agent_;
};

}  // namespace

std::shared_ptr<CloudMeshHandle> spawn_cloud_mesh_agent(std::shared_ptr<remote::cloud::CloudCaches> caches,
                                                        const std::string& cloud_base_url,
                                                        const std::string& access_token,
                                                        MeshDeviceRegistration registration,
                                                        std::shared_ptr<LocalAgentHostBackend> host) {
  std::shared_ptr<remote::cloud::MeshHostHooks> hooks;
  if (host) hooks = std::make_shared<HostingHooks>(std::move(host));
  return std::make_shared<RunningMeshAgent>(remote::cloud::spawn_cloud_mesh_agent(
      std::move(caches), cloud_base_url, access_token, wire_registration(std::move(registration)), std::nullopt,
      std::move(hooks)));
}

boost::asio::awaitable<Result<std::vector<MeshNodeSummary>>> list_account_mesh_nodes(
    remote::cloud::CloudHttpClients& clients, std::string cloud_base_url, std::string access_token) {
  TRY_CO(auto cloud, remote::cloud::CloudClient::create(&clients, cloud_base_url));
  TRY_CO(auto list, co_await remote::cloud::list_nodes(cloud, std::move(access_token)));
  std::vector<MeshNodeSummary> nodes;
  nodes.reserve(list.entries.size());
  for (const auto& node : list.entries) {
    TRY_CO(auto listed, json::RawJson::parse(proto::cloud::write_mesh_node_summary(node)));
    nodes.push_back(MeshNodeSummary{std::move(listed)});
  }
  co_return nodes;
}

std::size_t mcp_tool_count() { return remote::mcp_core::mcp_tool_definitions().size(); }

}  // namespace tavo::app

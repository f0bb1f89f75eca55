#pragma once
// What the MCP host's tests stand on: an application state of its own with its runtime,
// other devices hosting on loopback (each a state of its own: id, identity key, PIN), a
// test cloud the process trusts, and helpers that put sessions, leases, bookmarks and a
// cache file in place.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/pin_host.hpp"
#include "../connected_state_fixture.hpp"
#include "../patient_probes.hpp"
#include "../trust_test_cloud.hpp"
#include "app/connect/mesh_peers_cache.hpp"
#include "remote/client/connect_request.hpp"
#include "remote/client/pending_auth.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/cloud/cloud_client.hpp"
#include "remote/vault/bookmarks.hpp"
#include "support/test_cloud/test_cloud.hpp"

namespace tavo::test {

class McpHostFixture : public ConnectedStateFixture {
 protected:
  void SetUp() override {
    ConnectedStateFixture::SetUp();
    patient_.emplace();
    connect()->disconnect();  // the runtime and the own host's listener; no session left
    clear_clients();
  }
  void TearDown() override {
    state_->controller->auth_pending_notifier.set({});
    clear_clients();
    for (auto& h : hosts_) h->state->agent_host->stop_lan_listener();
    patient_.reset();  // while every data folder is still there
    ConnectedStateFixture::TearDown();
    hosts_.clear();
    cloud_.reset();
  }

  void clear_clients() {
    for (const auto& c : state_->clients->take_all()) c->disconnect();
  }

  /// Another device hosting with `pin`; `device_id` makes it claim that id, `platform` runs
  /// its host by that platform's rules.
  PinHost& start_host(std::optional<std::string> device_id = std::nullopt, std::string_view pin = kPin,
                      std::optional<std::string> platform = std::nullopt) {
    hosts_.push_back(start_pin_host(*rt_, pin, std::move(device_id), 0, std::move(platform)));
    if (hosts_.back()->port == 0) throw std::runtime_error("no listener");
    return *hosts_.back();
  }

  /// A session of our own (not through the state) with `host`.
  std::shared_ptr<remote::client::TrpRemoteClient> session_with(const PinHost& host) {
    remote::client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = host.addr();
    r.client_name = "MCP Host Test";
    r.client_platform = "ios";
    r.secret.emplace(kPin);
    auto client = on_runtime(remote::client::TrpRemoteClient::connect_with_account(std::move(r)));
    if (!client) throw std::runtime_error(client.error());
    return *client;
  }

  void bookmark(std::string host_id, std::string addr, std::optional<std::string> pin = std::nullopt,
                std::optional<std::string> key = std::nullopt) {
    state_->bookmarks.remember(remote::vault::SavedHostBookmark{std::move(host_id), "Bookmarked " + addr, addr,
                                                                std::move(pin), std::move(key)});
  }

  void lease(const std::string& host_id, std::optional<std::string> addr, std::optional<std::string> pin,
             std::optional<std::string> key = std::nullopt) {
    state_->session_leases.record_authorized_session_lease(
        app::LeaseSession{host_id, "Leased " + host_id, "linux", addr.value_or(""), std::move(key)}, addr,
        std::nullopt, std::nullopt, pin ? std::optional<std::string_view>(*pin) : std::nullopt);
  }

  std::filesystem::path cache_path() const { return state_->data_dir / app::connect::kMeshPeersCacheName; }

  /// The test cloud, trusted by the process; started on first use.
  TestCloud& cloud() {
    if (!cloud_) {
      cloud_ = std::make_unique<TestCloud>();
      trust_only_test_cloud(*cloud_, dir_);
    }
    return *cloud_;
  }

  std::vector<std::unique_ptr<PinHost>> hosts_;
  std::optional<PatientProbes> patient_;
  KeptCloudTrust kept_trust_;
  std::unique_ptr<TestCloud> cloud_;
};

}  // namespace tavo::test

#pragma once
// What the transfer command tests share: HOME pointed at a folder of the test (the browse
// folder is "Documents" in it), and beside the state's own local host (behind a
// RecordingHost) our host server over a backend that installs and places files, behind a
// recorder of its own, its session registered as kServer. The backend records what it got
// with `sha256sum`, a program of its own reading the staged file.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/local_files.hpp"
#include "home_override.hpp"
#include "recording_host_fixture.hpp"
#include "remote/server/listener.hpp"
#include "support/child_process.hpp"
#include "support/host_fake_backend.hpp"
#include "support/reference_bytes.hpp"

namespace tavo::test {

/// A host that installs packages and places pushed files, recording each:
/// "{target} {sha256sum} {auto|manual}" and "{target} {file name} {sha256sum} {dest or -}".
class TransferBackend : public FakeHostBackend {
 public:
  explicit TransferBackend(std::filesystem::path staging) : staging_(std::move(staging)) {}

  std::vector<std::string> installs() { return locked([&] { return installs_; }); }
  std::vector<std::string> pushes() { return locked([&] { return pushes_; }); }

  std::filesystem::path staging_dir() override { return staging_; }
  Result<srv::StagedInstallOutcome> install_staged_package(std::string_view target, const std::filesystem::path& staged,
                                                           bool auto_launch) override {
    const std::string line =
        std::string(target) + " " + sha256sum_of(staged) + (auto_launch ? " auto" : " manual");
    locked([&] { installs_.push_back(line); });
    return srv::StagedInstallOutcome{std::string(kInstalledPackage), std::string(kInstalledDetail)};
  }
  Result<std::string> push_staged_file_to(std::string_view target, const std::filesystem::path& staged,
                                          std::string_view name, std::optional<std::string_view> dest) override {
    const std::string line = std::string(target) + " " + std::string(name) + " " + sha256sum_of(staged) + " " +
                             std::string(dest.value_or("-"));
    locked([&] { pushes_.push_back(line); });
    return "/placed/" + std::string(name);
  }

  static constexpr std::string_view kInstalledPackage = "com.example.installed";
  static constexpr std::string_view kInstalledDetail = "installed by the test host";

 private:
  std::filesystem::path staging_;
  std::vector<std::string> installs_;
  std::vector<std::string> pushes_;
};

class TransferHostFixture : public RecordingHostFixture {
 protected:
  static constexpr const char* kServer = "transfer-server";

  explicit TransferHostFixture(std::string platform = "ios") : RecordingHostFixture(std::move(platform)) {}

  void TearDown() override {
    shutdown_->set(true);
    RecordingHostFixture::TearDown();
  }

  /// The browse folder (created).
  std::filesystem::path base() { return app::resolve_local_browse_dir(std::nullopt, state_->data_dir).value(); }

  /// Our host server listening, its session registered as kServer (the local host's
  /// session is connected first: it owns the runtime).
  void connect_server() {
    connect_host();
    server_backend_->identity.host_id = kServer;
    server_backend_->pin = kPin;
    remote::server::HostServerOptions options;
    options.request_handler = server_;
    Runtime::Enter enter(rt_.get());
    const auto port = remote::server::spawn_trp_host_server("127.0.0.1", 0, server_backend_, shutdown_,
                                                            std::move(options));
    if (!port) throw std::runtime_error(port.error());
    remote::client::ConnectRequest r;
    r.controller = state_->controller;
    r.address = "127.0.0.1:" + std::to_string(*port);
    r.client_name = "Transfer Test";
    r.client_platform = "linux";
    r.secret.emplace(kPin);
    auto session = on_runtime(remote::client::TrpRemoteClient::connect_with_account(std::move(r)));
    if (!session) throw std::runtime_error(session.error());
    put_client(kServer, *session);
  }

  /// The chunks our host server read so far, each "{offset}+{decoded bytes}".
  std::vector<std::string> server_chunks() const {
    std::vector<std::string> out;
    for (const auto& p : server_->params_of("upload_package_chunk")) {
      const auto o = boost::json::parse(p).as_object();
      const std::size_t b64 = o.at("data_base64").as_string().size();
      const auto& text = o.at("data_base64").as_string();
      std::size_t pad = 0;
      for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
      out.push_back(std::to_string(o.at("offset").as_int64()) + "+" + std::to_string(b64 / 4 * 3 - pad));
    }
    return out;
  }

  HomeOverride home_{dir_.path() / "user-home"};
  std::shared_ptr<TransferBackend> server_backend_ = std::make_shared<TransferBackend>(dir_.path() / "server-staging");
  std::shared_ptr<RecordingHost> server_ = std::make_shared<RecordingHost>();
  std::shared_ptr<WatchFlag> shutdown_ = std::make_shared<WatchFlag>();
};

}  // namespace tavo::test

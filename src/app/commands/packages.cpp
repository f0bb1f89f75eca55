#include "app/commands/packages.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "app/commands/answers.hpp"
#include "app/state/clients_table.hpp"
#include "base/blocking.hpp"
#include "remote/client/file_upload.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {
namespace {

namespace asio = boost::asio;

// The inspection on the blocking pool; a task that failed answers the pool's text.
asio::awaitable<Result<apk::InspectedPackage>> inspect_on_pool(std::string path) {
  std::optional<std::string> task_failure;
  apk::ApkResult<apk::InspectedPackage> inspected;
  try {
    inspected = co_await run_blocking([path = std::move(path)] { return apk::inspect_package_file(path); });
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (task_failure) co_return fail(std::move(*task_failure));
  if (!inspected) co_return fail(inspected.error().text());
  co_return std::move(*inspected);
}

asio::awaitable<CommandResult> inspect_local_package_body(CommandCall call) {
  std::string path = call.args.text(0);
  TRY_CO(auto inspected, co_await inspect_on_pool(path));
  co_return record_value(local_package_preview(std::move(path), std::move(inspected)));
}

asio::awaitable<CommandResult> install_local_package_to_remote_body(CommandCall call) {
  const CommandArgs& a = call.args;
  TRY_CO(auto client, call.owners.clients().get(a.text(0)));
  TRY_CO(auto outcome, co_await remote::client::install_local_package_to_remote_inner(
                           *client, a.text(1), std::filesystem::path(a.text(2)), a.boolean(3)));
  co_return record_value(outcome);
}

constexpr AsyncBodyEntry kPackageAsyncBodies[] = {
    {"inspect_local_package", &inspect_local_package_body},
    {"install_local_package_to_remote", &install_local_package_to_remote_body},
};

}  // namespace

LocalPackagePreview local_package_preview(std::string path, apk::InspectedPackage inspected) {
  LocalPackagePreview p;
  p.path = std::move(path);
  p.file_name = std::move(inspected.file_name);
  p.size_bytes = inspected.size_bytes;
  p.sha256 = std::move(inspected.sha256);
  p.is_split_bundle = inspected.is_split_bundle;
  p.split_count = inspected.split_count;
  p.package_name = std::move(inspected.package_name);
  p.app_label = std::move(inspected.app_label);
  p.version_name = std::move(inspected.version_name);
  p.native_abis = std::move(inspected.native_abis);
  p.arm64_compatible = inspected.arm64_compatible;
  p.is_game = inspected.is_game;
  p.recommended_orientation = std::move(inspected.recommended_orientation);
  if (inspected.icon_bytes && inspected.icon_mime)
    p.icon_data_url = "data:" + *inspected.icon_mime + ";base64," + remote::ws::base64_encode(*inspected.icon_bytes);
  return p;
}

std::span<const AsyncBodyEntry> package_async_bodies() { return kPackageAsyncBodies; }

}  // namespace tavo::app::commands

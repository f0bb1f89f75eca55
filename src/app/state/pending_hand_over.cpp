#include "app/state/pending_hand_over.hpp"

#include <utility>

namespace tavo::app {

void PendingHandOver::replace_launch_uri(proto::url::RemoteAppLaunchUri link) {
  std::lock_guard lock(launch_lock_);
  pending_launch_uri_ = std::move(link);
}

void PendingHandOver::append_package_paths(const std::vector<std::string>& paths) {
  std::lock_guard lock(packages_lock_);
  pending_package_paths_.insert(pending_package_paths_.end(), paths.begin(), paths.end());
}

void PendingHandOver::append_package_path(std::string path) {
  std::lock_guard lock(packages_lock_);
  pending_package_paths_.push_back(std::move(path));
}

void PendingHandOver::replace_qr_login_uri(std::string link) {
  std::lock_guard lock(qr_login_lock_);
  pending_qr_login_uri_ = std::move(link);
}

std::optional<proto::url::RemoteAppLaunchUri> PendingHandOver::take_launch_uri() {
  std::lock_guard lock(launch_lock_);
  return std::exchange(pending_launch_uri_, std::nullopt);
}

std::vector<std::string> PendingHandOver::take_package_paths() {
  std::lock_guard lock(packages_lock_);
  return std::exchange(pending_package_paths_, {});
}

std::optional<std::string> PendingHandOver::take_qr_login_uri() {
  std::lock_guard lock(qr_login_lock_);
  return std::exchange(pending_qr_login_uri_, std::nullopt);
}

}  // namespace tavo::app

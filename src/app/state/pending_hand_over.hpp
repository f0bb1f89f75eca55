#pragma once
// The launch link, the QR sign-in link and the package files handed to the front-end but
// not yet collected by it. A page that was not listening when the event went out takes them later. Each value
// has its own lock, held for one replacement, append or take; never two at a time.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/url/launch_uri.hpp"

namespace tavo::app {

class PendingHandOver {
 public:
  /// A newer link replaces the one waiting.
  void replace_launch_uri(proto::url::RemoteAppLaunchUri link);
  /// Paths accumulate in the order given.
  void append_package_paths(const std::vector<std::string>& paths);
  void append_package_path(std::string path);
  /// A newer QR sign-in link replaces the one waiting.
  void replace_qr_login_uri(std::string link);

  /// The waiting link, which is gone afterwards.
  std::optional<proto::url::RemoteAppLaunchUri> take_launch_uri();
  /// The waiting paths, which are gone afterwards.
  std::vector<std::string> take_package_paths();
  /// The waiting QR sign-in link, which is gone afterwards.
  std::optional<std::string> take_qr_login_uri();

 private:
  std::mutex launch_lock_;
  std::optional<proto::url::RemoteAppLaunchUri> pending_launch_uri_;
  std::mutex packages_lock_;
  std::vector<std::string> pending_package_paths_;
  std::mutex qr_login_lock_;
  std::optional<std::string> pending_qr_login_uri_;
};

}  // namespace tavo::app

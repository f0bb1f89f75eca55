#include "app/state/account_session.hpp"

#include "remote/cloud/lease_check.hpp"

namespace tavo::app {

bool lease_binds_this_device(const std::optional<proto::records::DeviceMeshLease>& lease,
                             const std::optional<std::string>& cloud_url, std::string_view device_id,
                             std::string_view host_key_hex, std::uint64_t now_ms) {
  if (!lease || !cloud_url) return false;
  const auto trust =
      remote::cloud::check_own_lease(*lease, *cloud_url,
                                     remote::cloud::OwnDevice{std::string(device_id), std::string(host_key_hex)},
                                     now_ms);
  return trust && *trust == remote::cloud::LeaseTrust::verified;
}

}  // namespace tavo::app

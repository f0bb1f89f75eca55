#include "proto/records/network_profile.hpp"

namespace tavo::proto::records {

std::vector<std::string> default_stun_servers() {
  return {"stun.cloudflare.com:3478", "stun.nextcloud.com:3478", "stun.sipgate.net:3478"};
}

}  // namespace tavo::proto::records

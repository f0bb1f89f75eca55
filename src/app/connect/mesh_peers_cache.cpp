#include "app/connect/mesh_peers_cache.hpp"

#include <cstdint>
#include <string>

#include "app/base/small_file.hpp"
#include "base/atomic_file.hpp"
#include "remote/cloud/cloud_client.hpp"

namespace tavo::app::connect {

namespace fs = std::filesystem;
namespace cloud = remote::cloud;

std::optional<std::vector<proto::cloud::MeshNodeSummary>> read_mesh_peers_cache(const fs::path& data_dir) {
  const fs::path path = data_dir / kMeshPeersCacheName;
  auto text = read_file_if_exists(path, remote::cloud::kNodeListMaxReplyBody);
  if (text && !*text) return std::nullopt;
  std::string reason;
  if (text) {
    auto list = proto::cloud::read_mesh_node_list_text(**text);
    if (list) return std::move(list->entries);
    reason = list.error();
  } else if (text.error().starts_with("TOO_LARGE")) {
    reason = text.error();
  } else {
    return std::nullopt;  // unreadable (permissions, I/O): left where it is
  }
  (void)keep_damaged_file_aside(path, static_cast<std::int64_t>(cloud::now_epoch_ms()),
                                "mesh peers cache does not read: " + reason);
  return std::nullopt;
}

void write_mesh_peers_cache(const fs::path& data_dir, const std::vector<proto::cloud::MeshNodeSummary>& nodes) {
  // A cache: a listing the disk did not take is fetched again next time.
  (void)write_small_file(data_dir / kMeshPeersCacheName, proto::cloud::write_mesh_node_list(nodes));
}

}  // namespace tavo::app::connect

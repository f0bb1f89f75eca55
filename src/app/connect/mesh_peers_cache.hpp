#pragma once
// The account's device list as this device last heard it, kept in "mesh_peers_cache.json"
// of the data directory for when the cloud is not asked again: the page's device list and
// the agent's known devices read it, and both write what the cloud lists.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/cloud/mesh_node.hpp"

namespace tavo::app::connect {

inline constexpr std::string_view kMeshPeersCacheName = "mesh_peers_cache.json";

/// The cached node list of `data_dir`, read entry by entry; none when there is no file. A
/// file that does not read as a list is kept aside ("<name>.damaged-<epoch ms>", with a
/// diagnostic line) and counts as absent.
std::optional<std::vector<proto::cloud::MeshNodeSummary>> read_mesh_peers_cache(const std::filesystem::path& data_dir);
/// Replaces the cache with `nodes` as compact JSON (atomically, mode 0600); a failure is
/// dropped.
void write_mesh_peers_cache(const std::filesystem::path& data_dir,
                            const std::vector<proto::cloud::MeshNodeSummary>& nodes);

}  // namespace tavo::app::connect

#pragma once
// The process-wide cloud and relay settings that the application's small files feed: the
// active mesh lease, the home of the cloud authority key cache, the official-relays-only
// switch, and the peer code of a device id. Each slot has its own lock, held for a copy
// only. Every call may come from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/raw_json.hpp"
#include "proto/records/device_mesh_lease.hpp"

namespace tavo::app {

/// A mesh node as the cloud lists it. Leases carry it whole and never read it, so it is
/// kept as the cloud's JSON value.
struct MeshNodeSummary {
  json::RawJson listed;

  friend bool operator==(const MeshNodeSummary&, const MeshNodeSummary&) = default;
};

/// Makes `lease` the active lease (an absent one clears it), replacing the previous one.
void set_active_cloud_lease(std::optional<proto::records::DeviceMeshLease> lease);
/// A copy of the active lease.
std::optional<proto::records::DeviceMeshLease> active_cloud_lease();

/// Remembers `data_dir` as the home of the cloud authority key cache. The cached key
/// itself is reloaded by the cloud client from there; nothing is read here.
void init_cloud_authority_cache_dir(const std::filesystem::path& data_dir);
/// The remembered home of the key cache; empty before the first call.
std::filesystem::path cloud_authority_cache_dir();

/// Restricts relay selection to the official relays (or lifts the restriction).
void set_prefer_official_relay_only(bool only_official);
bool prefer_official_relay_only();

/// The nine-digit peer code of a device id: the first 8 bytes of SHA-256 of the trimmed
/// id as a little-endian number, modulo 900,000,000, plus 100,000,000. None for a blank id.
std::optional<std::string> derive_peer_code(std::string_view device_id);

}  // namespace tavo::app

#pragma once
// Uploads of one host session: a controller declares an upload (id, target, name, size,
// SHA-256, kind), sends base64 chunks at offsets and commits; the host verifies the hash
// and installs the package or places the file. Bytes go to a staging file named for this
// session and the upload id, so sessions never write each other's files; verified
// content is kept under its hash, so content already staged needs no chunks (its bytes are
// copied into the upload's file and checked against the digest before they stand for
// it). A declared size beyond the host's limit is refused before anything is written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavo {
class Waker;
}

namespace tavo::remote::server {

inline constexpr std::size_t kMaxSessionUploads = 8;
inline constexpr std::size_t kMaxUploadChunkBytes = 2'097'152;

struct UploadSink;  // the open staging file of an upload and the hash of its bytes so far

struct InFlightUpload {
  std::string target_id;
  std::string file_name;
  std::string sha256;  // 64 lower-case hex digits
  std::string transfer_kind;
  std::filesystem::path part_path;
  std::filesystem::path final_path;
  std::optional<std::string> dest_dir;
  std::uint64_t total_bytes = 0;
  bool auto_launch = false;
  bool instant_dedup_hit = false;
  bool mcp_origin = false;
  // The upload's own file; an instant re-upload's holds the cache's bytes, checked.
  std::shared_ptr<UploadSink> sink;
};

/// The uploads of one session by id, and the token that names their staging files.
struct SessionUploads {
  std::map<std::string, InFlightUpload, std::less<>> in_flight;
  /// Woken as an upload's lane finishes a chunk, for a chunk waiting for room in it. The
  /// session's own: what its lanes still hold never keeps it alive.
  std::shared_ptr<Waker> lane_room;
};

/// The staging file of an upload in flight: "part-{random token}-{upload id}.{ext}", the
/// token new for every upload.
std::filesystem::path upload_part_path(const std::filesystem::path& staging_dir, std::string_view token,
                                       std::string_view upload_id, std::string_view extension);

}  // namespace tavo::remote::server

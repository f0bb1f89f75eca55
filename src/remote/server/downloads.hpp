#pragma once
// Downloads of one host session: prepared once (the backend picks the file; the host opens
// it, measures and hashes it), then read at any offsets the controller asks for, from the
// very file opened at the start, until the controller closes the download. Controllers
// read a file front to back: the chunk after each one served is read and encoded ahead.
//
// Hashing a large file takes seconds (minutes for 16 GiB on a slow disk), so a download's
// preparation runs beside the session: its answer is sent when the hash is done, and the
// session goes on serving video, input and other requests meanwhile.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/waker.hpp"

namespace tavo::remote::server {

inline constexpr std::size_t kMaxSessionDownloads = 8;
inline constexpr std::uint32_t kMaxDownloadChunkBytes = 2'097'152;

class ReplyTextStore;  // outbound.hpp
struct DownloadReadAhead;  // the chunk after the last one asked for, read while that one is sent

struct InFlightDownload {
  std::filesystem::path path;
  std::uint64_t total_bytes = 0;
  bool remove_after = false;
  std::shared_ptr<UniqueFd> file;
  std::shared_ptr<DownloadReadAhead> ahead;
  /// The texts of chunk replies sent, for the next ones to be written into; let go at the
  /// end of the file and with the download.
  std::shared_ptr<ReplyTextStore> replies;
};

/// The downloads of one session, shared with the preparations still running; touched only
/// on the session's strand.
struct SessionDownloads {
  std::map<std::string, InFlightDownload, std::less<>> open;  // by transfer id
  /// Inits whose answer is pending, with the chunk requests that came before it (a
  /// controller that does not wait for the answer); they go on once it is sent.
  std::map<std::string, std::vector<std::shared_ptr<Waker>>, std::less<>> preparing;
  bool ended = false;  // the session is over
};

}  // namespace tavo::remote::server

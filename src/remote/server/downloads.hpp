#pragma once
// Downloads of one host session: prepared once (the backend picks the file; the host opens
// it, measures and hashes it), then read at any offsets the controller asks for, from the
// very file opened at the start, until the controller closes the download. Controllers
// read a file front to back: the chunk after each one served is read and encoded ahead.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/unique_fd.hpp"

namespace tavo::remote::server {

inline constexpr std::size_t kMaxSessionDownloads = 8;
inline constexpr std::uint32_t kMaxDownloadChunkBytes = 2'097'152;

struct DownloadReadAhead;  // the chunk after the last one asked for, read while that one is sent

struct InFlightDownload {
  std::filesystem::path path;
  std::uint64_t total_bytes = 0;
  bool remove_after = false;
  std::shared_ptr<UniqueFd> file;
  std::shared_ptr<DownloadReadAhead> ahead;
};

using SessionDownloads = std::map<std::string, InFlightDownload, std::less<>>;

}  // namespace tavo::remote::server

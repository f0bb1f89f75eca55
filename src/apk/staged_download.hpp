#pragma once
// The last step of the host's download preparation: once a file is staged for download,
// its length and digest. Blocking: run on the blocking-task pool.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tavo::apk {

struct StagedDownload {
  std::filesystem::path path;
  bool temporary = false;  // the caller removes the file when done with it
};

struct StagedFileFacts {
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hex
};

/// The length and SHA-256 of a staged file. Fails with "unable to stat remote file: " or
/// "unable to hash remote file: " and the I/O error's text; a temporary file is removed
/// before the failure is returned.
Result<StagedFileFacts> describe_staged_download(const StagedDownload& staged);

}  // namespace tavo::apk

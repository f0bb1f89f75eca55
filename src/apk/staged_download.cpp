#include "apk/staged_download.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "apk/sha256.hpp"

namespace tavo::apk {

Result<StagedFileFacts> describe_staged_download(const StagedDownload& staged) {
  auto failed = [&](std::string_view what, const std::error_code& ec) {
    if (staged.temporary) {
      std::error_code ignored;
      std::filesystem::remove(staged.path, ignored);
    }
    return fail(std::string(what) + ec.message());
  };
  struct stat st {};
  if (::stat(staged.path.c_str(), &st) != 0) {
    return failed("unable to stat remote file: ", std::error_code(errno, std::system_category()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto digest = sha256_file_hex(staged.path);
  if (!digest) return failed("unable to hash remote file: ", digest.error());
  return StagedFileFacts{size, std::move(*digest)};
}

}  // namespace tavo::apk

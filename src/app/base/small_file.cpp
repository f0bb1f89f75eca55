#include "app/base/small_file.hpp"

#include "base/atomic_file.hpp"

namespace tavo::app {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file_limited(path, max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void> write_small_file(const std::filesystem::path& path, std::string_view text) {
  return save_private_file(path, text);
}

}  // namespace tavo::app

#include "app/base/program_path.hpp"

#include <string_view>
#include <system_error>

namespace tavo::app {

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).native();
  if (ec || path.empty()) return std::nullopt;
  constexpr std::string_view kReplaced = " (deleted)";
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return std::filesystem::path(std::move(path));
}

}  // namespace tavo::app

#include "app/state/data_dir.hpp"

#include "remote/vault/data_dir.hpp"

namespace tavo::app {

std::filesystem::path resolve_remote_data_dir() { return remote::vault::resolve_remote_data_dir(); }

Result<void> save_bookmarks(const std::filesystem::path& data_dir,
                            const std::vector<remote::vault::SavedHostBookmark>& bookmarks) {
  return remote::vault::save_saved_host_bookmarks(data_dir, bookmarks);
}

}  // namespace tavo::app

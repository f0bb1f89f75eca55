#include "remote/vault/bookmarks.hpp"

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/read_record.hpp"
#include "json/writer.hpp"
#include "remote/vault/clock.hpp"
#include "remote/vault/master_key.hpp"
#include "remote/vault/migrate_lock.hpp"
#include "remote/vault/pin.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(remote::vault::SavedHostBookmark)
}  // namespace tavo::json

namespace tavo::remote::vault {
namespace {

constexpr std::size_t kMaxFileBytes = 4 << 20;

}  // namespace

std::vector<SavedHostBookmark> load_saved_host_bookmarks(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSavedHostsFile;
  auto text = read_file_if_exists(path, kMaxFileBytes);
  if (text && !text->has_value()) return {};
  auto list = text ? tavo::json::read_json<std::vector<SavedHostBookmark>>(**text)
                   : Result<std::vector<SavedHostBookmark>>(std::unexpected(text.error()));
  if (!list) {
    (void)keep_damaged_file_aside(path, vault_now_ms(), list.error());
    return {};
  }
  bool reseal = false;
  for (auto& b : *list) {
    if (!b.security_pin) continue;
    auto opened = open_pin(data_dir, *b.security_pin);
    if (!opened) {
      log::emit(log::Level::warn, "tavo::remote::vault",
                "failed to decrypt saved host PIN; clearing unreadable entry",
                {log::field("host_id", b.host_id), log::field("error", opened.error())});
      b.security_pin.reset();
      continue;
    }
    reseal |= opened->stored_plain;
    if (opened->pin.empty()) {
      b.security_pin.reset();
    } else {
      b.security_pin = std::move(opened->pin);
    }
  }
  if (reseal) {
    // Made first, so that sealing under the migrate lock does not wait for that same lock
    // to create the key; the outcome shows in the save (a PIN that cannot be sealed stays
    // plain until the next load).
    (void)load_or_create_master_key(data_dir);
    // A file not rewritten keeps its plain PINs readable until the next save.
    if (auto saved = with_migrate_lock(data_dir, [&] { return save_saved_host_bookmarks(data_dir, *list); }); !saved) {
      log::emit(log::Level::warn, "tavo::remote::vault", "could not seal the saved host PINs",
                {log::field("error", saved.error())});
    }
  }
  return std::move(*list);
}

Result<void> save_saved_host_bookmarks(const std::filesystem::path& data_dir,
                                       const std::vector<SavedHostBookmark>& bookmarks) {
  std::vector<SavedHostBookmark> stored = bookmarks;
  for (auto& b : stored) {
    if (!b.security_pin) continue;
    const std::string_view pin = trim_white_space(*b.security_pin);
    if (pin.empty()) {
      b.security_pin.reset();
      continue;
    }
    auto sealed = seal_pin(data_dir, pin);
    b.security_pin = sealed ? std::move(*sealed) : std::string(pin);
  }
  std::string compact;
  tavo::json::write_value_text(compact, stored);
  return save_private_file(data_dir / kSavedHostsFile, tavo::json::indent_json_text(compact));
}

}  // namespace tavo::remote::vault

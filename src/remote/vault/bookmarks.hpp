#pragma once
// The user's saved hosts ("hosts.json" in the data directory): a pretty-printed JSON array
// of bookmarks whose PINs are sealed at rest. In memory, after loading, the PINs are plain.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/fields.hpp"

namespace tavo::remote::vault {

inline constexpr const char* kSavedHostsFile = "hosts.json";

struct SavedHostBookmark {
  std::string host_id;
  std::string host_name;
  std::string addr;
  std::optional<std::string> security_pin;              // sealed in the file, plain in memory
  std::optional<std::string> host_identity_pubkey_hex;  // when known

  friend bool operator==(const SavedHostBookmark&, const SavedHostBookmark&) = default;
};

/// The bookmarks of "hosts.json", in file order, with plain PINs. Never fails: a missing
/// file is an empty list; an unreadable or malformed one (a bookmark without "addr" makes
/// the whole file unreadable) is kept aside (".damaged-<ms>") and read as an empty list. A PIN
/// that does not open is dropped with a warning in the diagnostic log naming the host id.
/// Plain PINs of older files are sealed: the file is rewritten under the migrate lock.
std::vector<SavedHostBookmark> load_saved_host_bookmarks(const std::filesystem::path& data_dir);

/// Writes every bookmark with its PIN sealed (trimmed; a blank PIN is left out; a PIN that
/// cannot be sealed is written plain and sealed at the next load). Error: the save's
/// ("SAVE_FAILED: {file} was not saved: {cause}"), the old file then kept.
Result<void> save_saved_host_bookmarks(const std::filesystem::path& data_dir,
                                       const std::vector<SavedHostBookmark>& bookmarks);

}  // namespace tavo::remote::vault

namespace tavo::json {

template <>
inline constexpr auto record_fields<remote::vault::SavedHostBookmark> = FieldTable{
    required("host_id", &remote::vault::SavedHostBookmark::host_id),
    required("host_name", &remote::vault::SavedHostBookmark::host_name),
    required("addr", &remote::vault::SavedHostBookmark::addr),
    optional("security_pin", &remote::vault::SavedHostBookmark::security_pin),
    optional("host_identity_pubkey_hex", &remote::vault::SavedHostBookmark::host_identity_pubkey_hex),
};
template <>
inline constexpr std::string_view record_name<remote::vault::SavedHostBookmark> =
    "SavedHostBookmark";

TAVO_DECLARE_RECORD_READER(remote::vault::SavedHostBookmark);

}  // namespace tavo::json

#include "app/startup/device_identity.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/base/small_file.hpp"
#include "app/state/remote_app_state.hpp"
#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"
#include "remote/e2ee/identity.hpp"
#include "remote/e2ee/key_file.hpp"
#include "remote/vault/master_key.hpp"

namespace tavo::app::startup {
namespace {

namespace fs = std::filesystem;
namespace e2ee = remote::e2ee;

constexpr std::string_view kNotStored = "IDENTITY_NOT_STORED: this device's identity cannot be stored: ";
constexpr std::string_view kHostKeyFile = "host_ed25519.key";
constexpr std::string_view kControllerKeyFile = "controller_ed25519.key";
// The host's first key comes from this older file when it is there; its loader takes it.
constexpr std::string_view kLegacyHostKeyFile = "device-ed25519.key";

std::string not_stored(std::string_view why) {
  constexpr std::string_view kSaveCode = "SAVE_FAILED: ";
  if (why.starts_with(kSaveCode)) why.remove_prefix(kSaveCode.size());
  return std::string(kNotStored) + std::string(why);
}

// Moves a file that holds no identity out of the way, so that a new one can take its place
// without destroying it.
Result<void> keep_aside(const fs::path& path, std::string_view problem) {
  auto kept = keep_damaged_file_aside(path, now_epoch_ms(), problem);
  if (!kept) return fail(not_stored(kept.error()));
  return {};
}

// Whether the key file at `path` had to be made (32 fresh random bytes, created only where
// no file is, as its loader creates it).
Result<bool> make_key_file_if_missing(const fs::path& path) {
  auto content = e2ee::read_key_file(path, e2ee::KeyFileForms::raw_or_hex);
  if (!content) return fail(not_stored(path.string() + " cannot be read: " + content.error()));
  if (content->kind == e2ee::KeyFileContent::Kind::key) return false;
  if (content->kind == e2ee::KeyFileContent::Kind::damaged) TRY_VOID(keep_aside(path, content->problem));
  SecretBytes<32> seed;
  if (!random_bytes(seed.bytes)) return fail(not_stored(path.string() + ": the secure random source failed"));
  auto created = e2ee::create_key_file(path, seed.span());
  if (created) return true;
  // Another start made it meanwhile: that key is the one.
  if (created.error().step == AtomicWriteStep::replace && created.error().errno_value == EEXIST) return false;
  return fail(not_stored(save_failure_text(path, created.error().errno_value)));
}

Result<bool> make_device_id_if_missing(const fs::path& data_dir) {
  const fs::path path = data_dir / kDeviceIdFile;
  if (read_device_id(data_dir)) return false;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) TRY_VOID(keep_aside(path, "no device id in it"));
  if (auto saved = write_small_file(path, new_device_id()); !saved) return fail(not_stored(saved.error()));
  return true;
}

Result<bool> make_host_key_if_missing(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(data_dir / kHostKeyFile, ec) || !fs::exists(data_dir / kLegacyHostKeyFile, ec))
    return make_key_file_if_missing(data_dir / kHostKeyFile);
  if (auto migrated = e2ee::HostIdentityKeypair::load_or_generate(data_dir); !migrated)
    return fail(not_stored(migrated.error()));
  return true;
}

}  // namespace

Result<void> store_device_identity(const fs::path& data_dir) {
  struct Part {
    fs::path file;
    Result<bool> (*make)(const fs::path& data_dir, const fs::path& file);
  };
  const Part parts[] = {
      {data_dir / kDeviceIdFile, [](const fs::path& dir, const fs::path&) { return make_device_id_if_missing(dir); }},
      {data_dir / remote::vault::kMasterKeyFile,
       [](const fs::path&, const fs::path& file) { return make_key_file_if_missing(file); }},
      {data_dir / kHostKeyFile, [](const fs::path& dir, const fs::path&) { return make_host_key_if_missing(dir); }},
      {data_dir / kControllerKeyFile,
       [](const fs::path&, const fs::path& file) { return make_key_file_if_missing(file); }},
  };
  std::vector<fs::path> made;
  for (const Part& part : parts) {
    auto fresh = part.make(data_dir, part.file);
    if (!fresh) {
      // Half an identity would make the next start keep these parts with new others.
      for (const auto& file : made) {
        std::error_code ignored;
        fs::remove(file, ignored);
      }
      return std::unexpected(std::move(fresh.error()));
    }
    if (*fresh) made.push_back(part.file);
  }
  return {};
}

}  // namespace tavo::app::startup

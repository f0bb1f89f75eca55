#include "remote/vault/master_key.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/file_stamp.hpp"
#include "remote/e2ee/key_file.hpp"
#include "remote/vault/clock.hpp"
#include "remote/vault/migrate_lock.hpp"

namespace tavo::remote::vault {
namespace {

using e2ee::KeyFileContent;
using e2ee::KeyFileForms;

std::string read_failure(const std::filesystem::path& path, std::string_view reason) {
  return "failed to read " + path.string() + ": " + std::string(reason);
}

// The steps under the lock: read again (another process may have made the key), keep a
// damaged file aside, create the key where no file exists.
Result<MasterKey> create_locked(const std::filesystem::path& path) {
  for (int round = 0; round < 2; ++round) {
    auto content = e2ee::read_key_file(path, KeyFileForms::raw_or_hex);
    if (!content) return fail(read_failure(path, content.error()));
    if (content->kind == KeyFileContent::Kind::key) {
      set_owner_only_perms(path);
      return std::move(content->key);
    }
    if (content->kind == KeyFileContent::Kind::damaged) {
      auto kept = keep_damaged_file_aside(path, vault_now_ms(), content->problem);
      if (!kept) return fail(read_failure(path, kept.error()));
    }
    MasterKey key;
    if (!random_bytes(key.bytes))
      return fail("failed to create " + path.string() + ": the secure random source failed");
    auto created = e2ee::create_key_file(path, key.span());
    if (created) return key;
    // A key appeared after all (an unlocked creator): use it, never replace it.
    if (created.error().step == AtomicWriteStep::replace && created.error().errno_value == EEXIST)
      continue;
    return fail(describe_atomic_write_failure(path, created.error()));
  }
  return fail(read_failure(path, "the key file keeps changing"));
}

}  // namespace

std::optional<MasterKey> try_read_existing_master_key(const std::filesystem::path& path) {
  auto content = e2ee::read_key_file(path, KeyFileForms::raw_or_hex);
  if (!content || content->kind != KeyFileContent::Kind::key) return std::nullopt;
  set_owner_only_perms(path);
  return std::move(content->key);
}

Result<MasterKey> load_or_create_master_key(const std::filesystem::path& data_dir) {
  // Read once per data directory and again only when the file changed: every connect, PIN
  // and trust store asks for it.
  static std::mutex caches_lock;
  static std::map<std::filesystem::path, std::unique_ptr<StampedFileCache<Result<MasterKey>>>> caches;
  StampedFileCache<Result<MasterKey>>* cache = nullptr;
  {
    std::lock_guard lock(caches_lock);
    auto& slot = caches[data_dir];
    if (!slot) slot = std::make_unique<StampedFileCache<Result<MasterKey>>>();
    cache = slot.get();
  }
  const auto path = data_dir / kMasterKeyFile;
  return cache->get(path, [&]() -> Result<MasterKey> {
    (void)create_private_directories(data_dir);
    auto content = e2ee::read_key_file(path, KeyFileForms::raw_or_hex);
    if (!content) return fail(read_failure(path, content.error()));
    if (content->kind == KeyFileContent::Kind::key) {
      set_owner_only_perms(path);
      return std::move(content->key);
    }
    return with_migrate_lock(data_dir, [&] { return create_locked(path); });
  });
}

}  // namespace tavo::remote::vault

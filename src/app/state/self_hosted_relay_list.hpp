#pragma once
// The self-hosted relay list of one data directory ("self_hosted_relays.json"). An edit is
// a whole read-change-write cycle of the file; the owner runs one at a time, so that two
// concurrent edits never drop each other's entries. Every read and write updates the
// trusted authorities it was given.

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file_stamp.hpp"
#include "base/result.hpp"
#include "proto/cloud/self_hosted.hpp"

namespace tavo::remote::cloud {
class SelfHostedAuthorities;
}

namespace tavo::app {

class SelfHostedRelayList {
 public:
  using Relays = std::vector<proto::cloud::SelfHostedRelayNode>;

  /// `trusted` outlives the list.
  SelfHostedRelayList(std::filesystem::path data_dir, remote::cloud::SelfHostedAuthorities& trusted)
      : data_dir_(std::move(data_dir)), trusted_(trusted) {}

  /// The list as the file holds it (empty without one, or for one that does not read),
  /// read again only once the file has changed.
  Relays load() const;

  /// Reads the list, applies `change` and writes it back (see remote/cloud's registry for
  /// the file's rules); the list as written. Errors: the read's and the write's; a failed
  /// read writes nothing.
  Result<Relays> edit(const std::function<void(Relays&)>& change);

 private:
  const std::filesystem::path data_dir_;
  remote::cloud::SelfHostedAuthorities& trusted_;
  std::mutex edits_;
  mutable StampedFileCache<Relays> last_read_;
};

}  // namespace tavo::app

#pragma once
// The cloud's shared HTTP clients: the general one (honouring the environment's proxy),
// the direct one, the update checks' general and direct ones, and whether calls start with
// the direct client. Each client is built on first use and kept, behind its own lock; a
// network reset builds anew those already built. The application's state holds one in its
// cloud caches; tests build their own. Any thread.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/result.hpp"
#include "remote/net/net_caches.hpp"

namespace tavo::remote::cloud {

class HttpClient;
struct HttpClientSettings;
using HttpClientHandle = std::shared_ptr<const HttpClient>;

/// A program fault, never a user's: no caller matches it.
inline constexpr std::string_view kNoCloudHttpClients = "cloud call given no HTTP clients";

/// Whether calls start with the direct client: shared by the owner and every cloud client
/// made from it (relaxed; the last writer wins).
using StartDirectFlag = std::shared_ptr<std::atomic<bool>>;

class CloudHttpClients {
 public:
  /// The clients dial with `net` (none: caches of their own, shared by the four).
  explicit CloudHttpClients(std::shared_ptr<net::NetCaches> net = nullptr);
  CloudHttpClients(const CloudHttpClients&) = delete;
  CloudHttpClients& operator=(const CloudHttpClients&) = delete;

  /// General (environment proxy) and direct clients: 8 s per attempt, 2.6 s connect, 4
  /// idle connections per origin kept 6 s, "TaVoRemote/<package version>".
  Result<HttpClientHandle> general();
  Result<HttpClientHandle> direct();
  /// The update clients: 300 s, 6 s, 8 idle kept 30 s, "TaVoUpdater/<package version>".
  Result<HttpClientHandle> update();
  Result<HttpClientHandle> update_direct();

  /// The direct client while calls start direct, else the general one: for one-shot
  /// requests that do not retry.
  Result<HttpClientHandle> preferred();

  bool starts_direct() const { return starts_direct_->load(std::memory_order_relaxed); }
  const StartDirectFlag& start_direct_flag() const { return starts_direct_; }

  /// After the network interfaces changed: each client already built is built anew (kept
  /// connections go with the old one) and calls start general again. A client that cannot
  /// be built leaves its place empty, so the next use reports why.
  void reset();

 private:
  class Slot {
   public:
    using Settings = HttpClientSettings (*)(bool direct);
    Slot(Settings settings, bool direct, std::shared_ptr<net::NetCaches> net)
        : settings_(settings), direct_(direct), net_(std::move(net)) {}
    Result<HttpClientHandle> get();
    void reset();

   private:
    Result<HttpClientHandle> build() const;

    Settings settings_;
    bool direct_;
    std::shared_ptr<net::NetCaches> net_;
    std::shared_mutex lock_;
    HttpClientHandle client_;
  };

  Slot general_;
  Slot direct_;
  Slot update_;
  Slot update_direct_;
  const StartDirectFlag starts_direct_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavo::remote::cloud

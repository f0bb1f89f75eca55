#pragma once
// Other parts of the program reach the mesh agent's live signalling socket through its
// command queue, listed in a registry (one for the program, in its cloud caches) under
// (cloud base URL, access token) while the agent holds a registered connection. A
// requester looks the broker up, sends a command carrying a one-shot reply and waits on
// the reply with its own bound; a command dropped unanswered closes the reply.
//
// Concurrency: any thread; the registry's lock is held for a lookup or a replacement only.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/wake_queue.hpp"
#include "base/waker.hpp"

namespace tavo::remote::cloud {

/// Commands queued for one connection at most; a full queue answers "signal busy" at once.
inline constexpr std::size_t kSignalBrokerQueueCap = 64;
inline constexpr std::string_view kSignalBusy = "signal busy";
inline constexpr std::string_view kSignalWriteFailed = "signal write failed";

struct SignalBrokerCmd {
  /// Asks the cloud to offer the controller's addresses to the target host; the reply is
  /// the host's addresses.
  struct PunchHole {
    std::string target_device_id;
    std::string session_id;
    std::vector<std::string> controller_addrs;
    std::optional<OneShot<Result<std::vector<std::string>>>::Sender> reply;
  };
  /// Asks the cloud to have the target host join a self-hosted relay room.
  struct SelfHostedBridge {
    std::string target_device_id;
    std::string session_id;
    std::string relay_ws_url;
    std::string host_token;
    std::optional<OneShot<Result<void>>::Sender> reply;
  };
  std::variant<PunchHole, SelfHostedBridge> command;
};

/// One connection's command queue: at most kSignalBrokerQueueCap commands, taken by the
/// agent in order. Requesters poke the agent through a relay that the queue lets go at
/// close, so a requester never holds the last reference to the agent's waker.
class SignalCommandQueue {
 public:
  explicit SignalCommandQueue(const std::shared_ptr<Waker>& waker);
  enum class Offer { taken, full, closed };
  /// Queues `cmd` (moved from only when taken).
  Offer offer(SignalBrokerCmd& cmd);
  std::optional<SignalBrokerCmd> try_pop();
  /// Refuses further commands and lets the agent's waker go; the commands still queued are
  /// dropped with the queue, closing their replies.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<SignalBrokerCmd> items_;
  bool closed_ = false;
  WakeRelay relay_;
};

/// The requester's end of a live connection's command queue. It holds the queue weakly:
/// the queue (and the agent's waker in it) belongs to the connection, which may end, with
/// its runtime, while a requester still holds this.
class SignalBroker {
 public:
  explicit SignalBroker(std::weak_ptr<SignalCommandQueue> queue) : queue_(std::move(queue)) {}
  /// Queues `cmd`. A full queue answers its reply with "signal busy" at once; a closed or
  /// gone one (the connection ended meanwhile) drops it, closing its reply. False unless
  /// queued.
  bool send(SignalBrokerCmd cmd) const;

 private:
  std::weak_ptr<SignalCommandQueue> queue_;
};

/// The registry's key form of a base URL: trimmed, every trailing "/" removed.
std::string broker_base_key(std::string_view cloud_base_url);

/// The live connections' command queues, keyed by (base URL key, access token).
class SignalBrokerRegistry {
 public:
  /// Lists `queue` under the key, replacing an earlier entry. The registry holds it weakly:
  /// once the connection drops its queue, or closes it, the entry answers none.
  void register_queue(std::string_view cloud_base_url, std::string access_token,
                      const std::shared_ptr<SignalCommandQueue>& queue);
  /// The broker of a live connection under the exact key (the URL normalised, the token as
  /// given; no case folding); none when none is registered or its connection has ended.
  std::optional<SignalBroker> active(std::string_view cloud_base_url, std::string_view access_token) const;
  /// Forgets every entry (the network changed; the agent's next registration lists it again).
  void clear();

 private:
  mutable std::shared_mutex lock_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<SignalCommandQueue>, std::less<>> entries_;
};

}  // namespace tavo::remote::cloud

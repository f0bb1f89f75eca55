#pragma once
// The agent's connects that wait for a host's user. An agent connect never waits for a
// person in the agent's call: when its host asks its user to approve it, the call is
// answered at once and the attempt goes on by itself, within its own bounds, until the
// user decides; the session it ends with is there for the agent's next call. Meanwhile any
// other agent call for that host is told the same at once, without dialling again; once
// the wait ended without a session, the next call is told how it ended (once).
//
// Thread-safety: every function may be called from any thread and executor. One mutex,
// held only to look at or change the table or a watch, never across a wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote/mcp_core/error.hpp"

namespace tavo::remote::client {
class TrpRemoteClient;
}

namespace tavo::app {

class AgentConnects {
 public:
  using Clock = std::chrono::steady_clock;

  /// A host whose user is asked to approve an agent's connect.
  struct Asking {
    std::string host_id;  // as the host stated it
    Clock::time_point until;  // when the host withdraws the request at the latest
  };

  /// Why the caller of a watch was woken.
  enum class Woken { asked, ended, timed_out };

  /// One attempt, shared by the attempt's task and its caller.
  class Watch {
   public:
    /// The caller: until the host's user is asked for this attempt or the attempt ended, at
    /// most `limit`.
    boost::asio::awaitable<Woken> wait(Clock::duration limit);
    /// The attempt's task: it ended, with the error it failed with (none after a session);
    /// kept for the next call when the caller did not wait to hear it.
    void end(std::optional<remote::mcp_core::McpStructuredError> refusal);
    /// Whether the caller left when the user was asked (so the attempt's session, if it
    /// makes one, is the agent's without a call to take it).
    bool caller_left() const;

   private:
    friend class AgentConnects;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };

  /// A watch for the attempt of `attempt_id` that names its host by `host_keys` (the name
  /// the agent gave and the host ids found for it).
  Watch open(std::string attempt_id, std::vector<std::string> host_keys);

  /// From the pending-authentication notice of an agent attempt: the host `host_id` asks
  /// its user, for at most `timeout_secs`. An unknown attempt changes nothing.
  void approval_asked(std::string_view attempt_id, std::string_view host_id, std::uint16_t timeout_secs);

  /// A host named by any of `keys` whose user is being asked for an agent's connect.
  std::optional<Asking> asking(std::span<const std::string> keys);

  /// How the last wait for a user of a host named by any of `keys` ended without a session,
  /// taken (told once).
  std::optional<remote::mcp_core::McpStructuredError> take_refusal(std::span<const std::string> keys);

  /// A session an attempt made after its caller left: the agent's, taken by the next call
  /// that finds it (true once).
  void opened_unattended(const std::shared_ptr<remote::client::TrpRemoteClient>& client);
  bool take_opened_unattended(const std::shared_ptr<remote::client::TrpRemoteClient>& client);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Watch::Impl>> watches_;
  std::vector<std::weak_ptr<remote::client::TrpRemoteClient>> unattended_;
  void prune_locked(Clock::time_point now);
};

}  // namespace tavo::app

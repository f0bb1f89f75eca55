#pragma once
// The one-shot commands of one host session: a few run at once, and the session's end
// kills the process group of each one still running. Safe from any thread: the session
// ends on its strand while commands end on theirs.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace tavo::remote::server {

class SessionCommands {
 public:
  static constexpr std::size_t kMaxRunning = 2;
  static constexpr std::string_view kLimitMessage = "SESSION_LIMIT: at most 2 commands run at once on a connection";

  /// The right to run one command; dropping it gives the right back.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)), group_(std::exchange(other.group_, -1)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    /// The started command leads process group `group`, which the session's end kills.
    /// False when the session has already ended: the caller kills the group itself.
    bool track(pid_t group);
    /// The command is about to be reaped: its group id may be reused from then on, so the
    /// session's end must no longer signal it.
    void untrack();

   private:
    friend class SessionCommands;
    struct State;
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
    pid_t group_ = -1;
  };

  SessionCommands();

  /// A slot, or none while kMaxRunning commands hold theirs.
  std::optional<Slot> try_take();
  /// Kills the group of every tracked command (SIGKILL); commands tracked later are
  /// refused (see Slot::track).
  void end_session();

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace tavo::remote::server

#pragma once
// The places of a loopback server's connections, with a share kept for the connections
// that showed the server's secret (the web shell's page token, the MCP gateway's bearer
// token). Any local process can open connections; one that holds many open without the
// secret only ever takes the untrusted share, whose oldest connection gives way to a
// newcomer, so it cannot keep the server's own clients out.
//
// Any thread may call these; one lock, held briefly, never while a connection is ended.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavo::app {

class ConnectionShares : public std::enable_shared_from_this<ConnectionShares> {
 public:
  struct Entry;

  /// One connection's place: given back when it goes.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    explicit operator bool() const { return entry_ != nullptr; }
    /// The connection showed the secret: no newcomer takes its place.
    void trust();

   private:
    friend class ConnectionShares;
    Place(std::shared_ptr<ConnectionShares> shares, std::shared_ptr<Entry> entry);
    void give_back();
    std::shared_ptr<ConnectionShares> shares_;
    std::shared_ptr<Entry> entry_;
  };

  /// `max_connections` places (at least 1), of which `trusted_reserve` (at most all but one)
  /// only trusted connections hold.
  static std::shared_ptr<ConnectionShares> create(std::size_t max_connections, std::size_t trusted_reserve);

  /// A place for a new connection, untrusted until Place::trust: none when trusted
  /// connections fill the server. When every place is taken, or the untrusted share is
  /// full, the oldest untrusted connection loses its place and its `give_way` runs (once,
  /// outside the lock, on the caller's thread): it must end that connection, which may
  /// have ended on its own meanwhile.
  Place take(std::function<void()> give_way);

  /// Connections holding a place now.
  std::size_t open_connections() const;

 private:
  ConnectionShares(std::size_t max_connections, std::size_t trusted_reserve);

  const std::size_t max_;
  const std::size_t untrusted_max_;
  mutable std::mutex lock_;
  std::size_t open_ = 0;                         // under lock_
  std::deque<std::shared_ptr<Entry>> untrusted_;  // under lock_, oldest first
};

}  // namespace tavo::app

#pragma once
// Turning an authenticated connection into a live session: the terminal manager and the
// backend learn of the controller, the UDP fast path is offered when a multiplexer or a
// relay's UDP leg is there (its port and key written into the welcome not yet sent), and
// a relayed session opens its parallel media lanes through the relay.
//
// ActiveControllerDisconnectGuard reports the end of an attached session exactly once.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/messages/session_events.hpp"
#include "proto/records/relay_transport_caps.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "remote/server/session_state.hpp"
#include "remote/server/writer.hpp"

namespace tavo::remote::server {

/// What a cloud relay leg carries for its session: where its media lanes go and what the
/// relay announced. A relay leg without it counts as a self-hosted relay leg.
struct RelayContext {
  std::string lane_base_url;
  std::optional<proto::records::RelayTransportCapabilities> caps;
};

class ActiveControllerDisconnectGuard {
 public:
  ActiveControllerDisconnectGuard(std::string session_id, const HostServices& services)
      : session_id_(std::move(session_id)), controllers_(services.controllers), control_(services.control) {}
  ~ActiveControllerDisconnectGuard();
  ActiveControllerDisconnectGuard(const ActiveControllerDisconnectGuard&) = delete;
  ActiveControllerDisconnectGuard& operator=(const ActiveControllerDisconnectGuard&) = delete;
  void arm() { armed_ = true; }
  bool armed() const { return armed_; }

 private:
  std::string session_id_;
  std::shared_ptr<ControllerLog> controllers_;
  std::shared_ptr<ControlService> control_;
  bool armed_ = false;
};

struct AttachContext {
  const HostSessionState* state = nullptr;  // read only: attaching changes no slot of it
  ActiveControllerDisconnectGuard* guard = nullptr;
  std::shared_ptr<udp_fast::HostUdpMux> udp;
  std::optional<boost::asio::ip::udp::endpoint> udp_peer;  // known for UDP-stream connections
  std::shared_ptr<FastPathInputQueue>* fast_input = nullptr;  // the session's slot
  std::shared_ptr<Waker> session_waker;
  const std::optional<RelayContext>* relay = nullptr;
  std::optional<MediaLaneLink> lane;
  std::shared_ptr<FlushQueue> reports;
  boost::asio::any_io_executor strand;
};

/// Never fails: a step that cannot be done is skipped.
void attach_newly_authenticated_session(AttachContext& ctx,
                                        std::span<proto::messages::evt::Welcome*> welcomes);

}  // namespace tavo::remote::server

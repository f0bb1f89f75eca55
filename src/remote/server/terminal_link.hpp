#pragma once
// What a host connection needs of the host's terminal manager: a way to be told about its
// terminals (output, clipboard texts, lists, exits) and the four per-packet operations.
// The backend hands out the host's PtySessionManager (remote/pty).

#include <memory>
#include <utility>

#include "remote/pty/pty_events.hpp"
#include "remote/pty/session_manager.hpp"
#include "remote/server/wake.hpp"

namespace tavo::remote::server {

using PtyOutboundEvent = pty::PtyOutboundEvent;
using PtySessionManager = pty::PtySessionManager;
using PtyEventQueue = WakeQueue<PtyOutboundEvent>;

/// The sending end that the terminal manager holds for a connection's event queue.
inline pty::PtyEventSender pty_event_sender(std::shared_ptr<PtyEventQueue> queue) {
  return std::make_shared<pty::QueueEventSink<PtyEventQueue>>(std::move(queue));
}

}  // namespace tavo::remote::server

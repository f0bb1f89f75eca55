#pragma once
// The tables the request handling keeps per session. Touched only by the session's own
// request handling (one request at a time); background work holds its own copies.

#include <memory>
#include <string>

#include "remote/server/downloads.hpp"
#include "remote/server/session_state.hpp"
#include "remote/server/uploads.hpp"

namespace tavo::remote::server {

class HostLoopbackTunnels;

struct SessionRequestState {
  /// Random per session: part of the names of this session's staging files.
  std::string staging_token;
  SessionUploads uploads;
  SessionDownloads downloads;
  std::shared_ptr<HostLoopbackTunnels> loopback;

  /// Session end: the staging files of uploads still in flight and the temporary copies
  /// of downloads are deleted; loopback tunnels stop.
  void end_session();
};

}  // namespace tavo::remote::server

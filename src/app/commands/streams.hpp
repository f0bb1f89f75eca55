#pragma once
// The commands on a connected host's targets and on the live stream a window shows:
// listing and driving the targets, subscribing and unsubscribing the window's stream, and
// closing the remote window (which, unless told otherwise, ends the host's session).
//
// The clients lock is held for a look-up or a removal only, never across a request.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/commands/async_body.hpp"
#include "proto/messages/request.hpp"
#include "proto/records/enums.hpp"
#include "base/result.hpp"

namespace tavo::app::commands {

/// The request a page's target action stands for (compared exactly); `extra` names the
/// clone and is ignored by the other actions. Error: "unsupported target action '{action}'".
Result<proto::messages::TrpRpcRequest> target_action_request(std::string_view target_id, std::string_view action,
                                                             std::optional<std::string_view> extra);

/// The codecs a subscription accepts, most preferred first: HEVC first when `prefer_hevc`,
/// else H.264 first when `prefer_h264`, else none (the host chooses).
std::vector<proto::records::VideoFrameCodec> accepted_stream_codecs(bool prefer_h264, bool prefer_hevc);

std::span<const AsyncBodyEntry> stream_async_bodies();

}  // namespace tavo::app::commands

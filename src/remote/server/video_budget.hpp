#pragma once
// What a host session's video may spend of its link: the one decision that sets the
// encoder's target, from the one estimate of the link (SendBacklog's). Video keeps below
// what the link carries, leaving room for what goes beside it (input answers, audio, the
// padding that probes the link); while a transfer shares the link, to its share of what
// the link has shown (the estimate may stand a step above it), so that the pictures keep
// coming and the transfer takes the rest. A bitrate the viewer chose (a preset's) is a
// ceiling, never a floor. The link is probed upward until it is known to carry what the
// video of a busy screen may want.
//
// Pure: a table of links tests it.

#include <optional>

#include "base/bitrate.hpp"

namespace tavo::remote::server {

struct LinkView {
  Bitrate estimate;  // what the link carries, probed upward
  Bitrate shown;     // what it has shown it carries
  bool beside_transfer = false;
};

struct VideoBudget {
  Bitrate encoder;      // the encoder's target
  Bitrate probe_up_to;  // the estimate is probed upward until here (0: not at all)
};

/// The video of a busy screen is not let probe beyond this (16 Mbit/s: a 1080p screen that
/// changes whole, sharp).
inline constexpr Bitrate kProbeMost{16'000'000};

VideoBudget decide_video_budget(const LinkView& link, std::optional<Bitrate> chosen);

}  // namespace tavo::remote::server

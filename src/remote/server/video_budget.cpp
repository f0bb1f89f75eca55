#include "remote/server/video_budget.hpp"

#include "remote/server/send_backlog.hpp"

namespace tavo::remote::server {
namespace {

// The share of the estimate the video keeps to, and the least it is given.
constexpr double kVideoOfLink = 0.75;
// Beside a transfer, the share of video's share of what the link has shown.
constexpr double kVideoOfShare = 0.85;
constexpr Bitrate kLeast{120'000};

}  // namespace

VideoBudget decide_video_budget(const LinkView& link, std::optional<Bitrate> chosen) {
  VideoBudget b;
  b.encoder = link.beside_transfer ? link.shown.scaled(SendBacklog::kVideoShare * kVideoOfShare)
                                   : link.estimate.scaled(kVideoOfLink);
  b.encoder = max(b.encoder, kLeast);
  if (chosen) b.encoder = min(b.encoder, *chosen);
  if (!link.beside_transfer) {
    b.probe_up_to = kProbeMost;
    if (chosen) b.probe_up_to = min(b.probe_up_to, chosen->scaled(1 / kVideoOfLink));
  }
  return b;
}

}  // namespace tavo::remote::server

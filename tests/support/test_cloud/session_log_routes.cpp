// The test cloud's peer-to-peer session log: every request is kept as it came, before the
// bearer check, so a test sees also what a cloud would refuse.

#include "support/test_cloud/cloud_state.hpp"

namespace tavo::test::cloud {

std::optional<Answer> CloudState::session_log_route(const Request& request, const std::vector<std::string_view>& seg) {
  if (seg.size() != 3 || seg[0] != "v1" || seg[1] != "mesh" || seg[2] != "session-log") return std::nullopt;
  if (request.method != "POST") return error_answer(405, "method not allowed");
  session_log_.push_back({request.header("authorization"), std::string(request.body)});
  Answer refusal;
  if (bearer(request, refusal) == nullptr) return refusal;
  return Answer{200, R"({"ok":true})"};
}

std::vector<SessionLogEntry> CloudState::session_log() const {
  std::lock_guard lock(mu_);
  return session_log_;
}

}  // namespace tavo::test::cloud

// The test cloud's peer-code resolution: POST "/v1/mesh/peers/resolve" (bearer) with
// {"peer_code": text} answers the node the test put up for that code (or device id), else
// the caller's account device whose peer code it is; 404 "peer not found" otherwise.

#include <boost/json/parse.hpp>

#include "proto/cloud/self_hosted.hpp"
#include "support/test_cloud/cloud_state.hpp"

namespace tavo::test::cloud {

namespace pc = proto::cloud;

void CloudState::add_resolvable_peer(pc::MeshNodeSummary node) {
  std::lock_guard lock(mu_);
  std::erase_if(resolvable_peers_, [&](const pc::MeshNodeSummary& n) { return n.device_id == node.device_id; });
  resolvable_peers_.push_back(std::move(node));
}

std::optional<Answer> CloudState::peer_resolve_route(const Request& request, const std::vector<std::string_view>& seg) {
  if (seg.size() != 4 || seg[0] != "v1" || seg[1] != "mesh" || seg[2] != "peers" || seg[3] != "resolve")
    return std::nullopt;
  if (request.method != "POST") return error_answer(405, "method not allowed");
  Answer refusal;
  Account* account = bearer(request, refusal);
  if (account == nullptr) return refusal;
  boost::system::error_code ec;
  const auto body = boost::json::parse(request.body, ec);
  const auto* code_value = !ec && body.is_object() ? body.as_object().if_contains("peer_code") : nullptr;
  if (code_value == nullptr || !code_value->is_string()) return error_answer(400, "missing peer_code");
  const std::string code(code_value->as_string());
  const auto names = [&](const std::string& device_id) {
    return device_id == code || pc::derive_peer_code(device_id) == code;
  };
  for (const auto& node : resolvable_peers_)
    if (names(node.device_id)) return Answer{200, pc::write_mesh_node_summary(node)};
  for (const auto& device : account->devices)
    if (names(device.registration.device_id)) return Answer{200, pc::write_mesh_node_summary(summary_of(*account, device))};
  return error_answer(404, "peer not found");
}

}  // namespace tavo::test::cloud

// The test cloud's releases and public changelogs: set by the test, served by product
// and platform. The update manifest answers only from scripts.

#include "proto/cloud/read_cloud.hpp"
#include "support/test_cloud/cloud_state.hpp"

namespace tavo::test::cloud {

// Stores one release text per product and platform and one changelog list per product, and answers
// the GET routes that read them. The setters replace an earlier value while holding mu_.
// release_route gives nullopt for a path that is not one of its three, and an Answer, which may be
// an error, for one that is.
void CloudState::set_release(std::string product, std::string platform, std::string body) {
  std::lock_guard lock(mu_);
  releases_[{std::move(product), std::move(platform)}] = std::move(body);
}

void CloudState::set_changelogs(std::string product, std::vector<proto::cloud::PublicChangelogEntry> entries) {
  std::lock_guard lock(mu_);
  changelogs_[std::move(product)] = std::move(entries);
}

std::optional<Answer> CloudState::release_route(const Request& request, const std::vector<std::string_view>& seg,
                                                std::string_view query) {
  const auto is = [&](std::initializer_list<std::string_view> want) {
    // The sizes are compared first, so std::equal cannot run past the end of want.
    return seg.size() == want.size() && std::equal(seg.begin(), seg.end(), want.begin());
  };
  const bool latest = is({"v1", "releases", "latest"});
  const bool manifest = is({"v1", "releases", "ota-manifest"});
  const bool changelogs = is({"v1", "public", "changelogs"});
  if (!latest && !manifest && !changelogs) return std::nullopt;
  if (request.method != "GET") return error_answer(405, "method not allowed");
  if (manifest) return error_answer(404, "no update manifest");
  const std::string product = query_value(query, "product").value_or("");
  if (latest) {
    // A query without a platform looks up the empty platform, which gives 404 unless a release was
    // stored under it.
    const auto it = releases_.find({product, query_value(query, "platform").value_or("")});
    if (it == releases_.end()) return error_answer(404, "no release");
    return Answer{200, it->second};
  }
  proto::cloud::ItemsReply<proto::cloud::PublicChangelogEntry> reply;
  // A product without changelogs gets 200 with an empty list, not 404.
  if (const auto it = changelogs_.find(product); it != changelogs_.end()) reply.items = it->second;
  return Answer{200, proto::cloud::write_cloud_json(reply)};
}

}  // namespace tavo::test::cloud

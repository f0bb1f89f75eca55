// The known-device list over every source at once (live sessions with real hosts,
// leases, bookmarks, a cache file with hostile entries), and its refresh against the test
// cloud: fresh caches ask nothing, a slow cloud or private node is waited for only within
// its bound, and an empty merge leaves the file alone.
#include "app/agent/known_devices.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <fstream>
#include <future>

#include "mcp_host_fixture.hpp"
#include "proto/cloud/mesh_node.hpp"

namespace tavo::app::agent {
namespace {

namespace fs = std::filesystem;
namespace pc = proto::cloud;
using namespace std::chrono_literals;
using boost::json::object;

class KnownDevices : public test::McpHostFixture {
 protected:
  std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put_cache(const std::string& text) { test::put_file(cache_path(), text); }
  void age_cache(std::chrono::seconds by) {
    fs::last_write_time(cache_path(), fs::file_time_type::clock::now() - by);
  }
  std::vector<std::string> ids(const std::vector<object>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.emplace_back(r.at("host_id").as_string());
    return out;
  }
  const object& row(const std::vector<object>& rows, std::string_view id) {
    for (const auto& r : rows)
      if (r.at("host_id").as_string() == id) return r;
    throw std::runtime_error("no row " + std::string(id));
  }
  static pc::MeshDeviceRegistration device(std::string id) {
    pc::MeshDeviceRegistration d;
    d.device_id = id;
    d.display_name = "Name of " + id;
    d.os_platform = "linux";
    d.public_key_hex = std::string(64, 'a');
    d.trp_port = 17582;
    return d;
  }
};

std::string cache_node(std::string_view id_json, std::string_view extra = "") {
  return R"({"device_id":)" + std::string(id_json) +
         R"(,"user_id":"u","display_name":"Cached","os_platform":"android","node_kind":"android_device",)"
         R"("online":true,"trp_port":17582,"lan_addrs":["10.0.0.7:17582"],"requires_pin":true,"last_seen_ms":1)" +
         std::string(extra) + "}";
}

TEST_F(KnownDevices, EachHostIsListedOnceByItsFirstSource) {
  auto& a = start_host("host-a");
  put_client("host-a", session_with(a));
  lease("host-a", "127.0.0.1:1", "1111");
  lease("host-b", std::nullopt, "2222", std::string(64, 'b'));
  bookmark("host-a", "127.0.0.1:2");
  bookmark("host-b", "127.0.0.1:3");
  bookmark("host-c", "10.0.0.3:17582", "3333");
  bookmark(state().device_id, "127.0.0.1:4");
  put_cache("[" + cache_node(R"("host-a")") + "," + cache_node(R"("host-d")") + "," +
            cache_node("\"" + state().device_id + "\"") + "," + cache_node("42") + "," +
            cache_node(R"("host-e")", R"(,"targets":{"not":"a list"})") + "," + cache_node(R"("host-d")") + "]");

  const auto rows = list_known_devices(state());
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"host-a", "host-b", "host-c", state().device_id, "host-d"}));

  const object& live = row(rows, "host-a");
  EXPECT_FALSE(live.contains("source"));
  EXPECT_EQ(live.at("connected"), true);
  EXPECT_EQ(live.at("online"), true);
  EXPECT_EQ(live.at("transport_kind"), "direct_p2p");
  EXPECT_TRUE(live.at("targets").is_array());
  EXPECT_TRUE(live.at("rtt_ms").is_number());

  EXPECT_EQ(boost::json::serialize(row(rows, "host-b")),
            R"({"addr":null,"connected":false,"has_pinned_host_key":true,"has_saved_credential":true,)"
            R"("host_id":"host-b","host_name":"Leased host-b","platform":"linux",)"
            R"("source":"authorized_session_lease","targets":[]})");
  EXPECT_EQ(boost::json::serialize(row(rows, "host-c")),
            R"({"addr":"10.0.0.3:17582","connected":false,"has_pinned_host_key":false,)"
            R"("has_saved_credential":true,"host_id":"host-c","host_name":"Bookmarked 10.0.0.3:17582",)"
            R"("source":"saved_bookmark"})");
  EXPECT_EQ(boost::json::serialize(row(rows, "host-d")),
            R"({"connected":false,"host_id":"host-d","host_name":"Cached","lan_addrs":["10.0.0.7:17582"],)"
            R"("online":true,"platform":"android","requires_pin":true,"source":"cloud_mesh_cache","targets":[]})");
}

TEST_F(KnownDevices, ACompactOrDamagedCacheReadsAsTheDeviceListCommandLeftIt) {
  put_cache("[" + cache_node(R"("host-d")") + "]");
  EXPECT_EQ(ids(list_known_devices(state())), std::vector<std::string>{"host-d"});
  put_cache("{\"not\":\"a list\"}");
  EXPECT_TRUE(list_known_devices(state()).empty());
  EXPECT_FALSE(fs::exists(cache_path()));  // kept aside
}

TEST_F(KnownDevices, ARefreshAsksTheCloudOnlyForAStaleCache) {
  test::sign_in_owner(cloud(), state());
  cloud().add_mesh_devices("owner@example.com", {device("desk-1"), device("desk-2")}, true);

  on_runtime(refresh_known_devices(state()));
  EXPECT_EQ(ids(list_known_devices(state())), (std::vector<std::string>{"desk-1", "desk-2"}));
  const std::string written = text_of(cache_path());
  EXPECT_EQ(written.find(state().device_id), std::string::npos);

  on_runtime(refresh_known_devices(state()));  // fresh: nothing asked
  EXPECT_EQ(cloud().requests_to("GET /v1/mesh/nodes").size(), 1u);

  age_cache(31s);
  cloud().add_mesh_devices("owner@example.com", {device("desk-3")}, false);
  on_runtime(refresh_known_devices(state()));
  EXPECT_EQ(cloud().requests_to("GET /v1/mesh/nodes").size(), 2u);
  EXPECT_EQ(ids(list_known_devices(state())), (std::vector<std::string>{"desk-1", "desk-2", "desk-3"}));

  // A cache dated in the future is not fresh.
  fs::last_write_time(cache_path(), fs::file_time_type::clock::now() + 1h);
  on_runtime(refresh_known_devices(state()));
  EXPECT_EQ(cloud().requests_to("GET /v1/mesh/nodes").size(), 3u);
}

TEST_F(KnownDevices, SlowOrSilentDirectoriesAreWaitedForOnlyWithinTheirBounds) {
  test::sign_in_owner(cloud(), state());
  put_cache("[" + cache_node(R"("host-d")") + "]");
  age_cache(1min);
  const std::string before = text_of(cache_path());

  // The cloud answers only once the refresh gave up; a private node accepts and never answers.
  std::promise<void> release;
  auto released = release.get_future().share();
  test::ScriptedReply slow = test::ScriptedReply::json(200, "[" + cache_node(R"("desk-9")") + "]");
  slow.before_reply = [released] { released.wait_for(20s); };
  cloud().script("GET /v1/mesh/nodes", slow);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  state().account.set_standby(app::StandbySelfHostedConfig{
      "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "", std::string("key")});

  // Bounds a loaded machine's connect and handshake fit in, so that the cloud is asked
  // before the refresh gives up on its answer.
  KnownDeviceLimits limits;
  limits.cloud_list = 1s;
  limits.private_list = 1s;
  on_runtime(refresh_known_devices(state(), limits));
  release.set_value();
  EXPECT_TRUE(cloud().wait_for_requests(1, 5s));
  EXPECT_EQ(text_of(cache_path()), before);
  EXPECT_EQ(ids(list_known_devices(state())), std::vector<std::string>{"host-d"});
}

TEST_F(KnownDevices, WithoutAnyDirectoryTheCacheIsLeftAlone) {
  put_cache("[" + cache_node(R"("host-d")") + "]");
  age_cache(1min);
  const std::string before = text_of(cache_path());
  on_runtime(refresh_known_devices(state()));
  EXPECT_EQ(text_of(cache_path()), before);
}

}  // namespace
}  // namespace tavo::app::agent

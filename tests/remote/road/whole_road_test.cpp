// The whole road of a live picture: the host server's capture, its media pump, the sealed
// session, the controller's ingest and frame store, and the loopback frame socket to a
// page; and the page's input back to the host.

#include <gtest/gtest.h>

#include "proto/wire/le.hpp"
#include "remote/client/client_test_support.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/frame_ws/frame_server_fixture.hpp"
#include "remote/server/host_server_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

namespace client = remote::client;
namespace fws = remote::frame_ws;

class WholeRoad : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    backend_->pin = "246810";
    proto::records::RemoteTargetSummary target;
    target.id = "display-1";
    target.status = "running";
    target.resolution = {64, 48};
    backend_->targets = {target};
    backend_->frame_width = 64;
    backend_->frame_height = 48;
    backend_->frame_seq = 7;
  }

  template <class T>
  T on_runtime(asio::awaitable<T> work) {
    auto done = asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return done.get();
  }

  TempDir dir_{"tavo-whole-road"};
};

asio::awaitable<Result<void>> subscribe(client::TrpRemoteClient& s) {
  std::string target = "display-1";
  std::vector<proto::records::VideoFrameCodec> codecs = {proto::records::VideoFrameCodec::H264AnnexB,
                                                         proto::records::VideoFrameCodec::ZlibRgba};
  co_return co_await client::subscribe_stream_with_codecs(s, std::move(target), 30, std::move(codecs));
}

TEST_F(WholeRoad, HostPicturesReachThePageAndItsInputReachesTheHost) {
  ASSERT_TRUE(start());
  client::ConnectRequest r;
  r.controller = std::make_shared<client::ControllerContext>(dir_.path());
  r.address = "127.0.0.1:" + std::to_string(port_);
  r.client_name = "Road Phone";
  r.client_platform = "ios";
  r.secret.emplace("246810");
  r.expected_host_id = backend_->identity.host_id;
  auto session = on_runtime(client::TrpRemoteClient::connect_with_account(std::move(r)));
  ASSERT_TRUE(session) << session.error();
  auto tickets = std::make_shared<fws::FrameWsTicketStore>();
  const std::string host_id = (*session)->host_id();
  const auto frame_port = fws::spawn_frame_ws_server_on_handle(
      rt_->executor(),
      // By value and weakly: the server outlives this test body (it stops with the runtime).
      [host_id, weak = std::weak_ptr<client::TrpRemoteClient>(*session)](
          const std::string& id) -> std::shared_ptr<fws::FrameWsClient> { return id == host_id ? weak.lock() : nullptr; },
      tickets);
  ASSERT_NE(frame_port, 0);
  auto subscribed = on_runtime(subscribe(**session));
  ASSERT_TRUE(subscribed) << subscribed.error();

  auto page_holder = std::make_unique<fws::testing::RawClient>(frame_port, 10'000);
  auto& page = *page_holder;
  page.send(fws::testing::upgrade_request(frame_port) + fws::testing::auth_message(tickets->issue(host_id)));
  ASSERT_TRUE(page.read_head().starts_with("HTTP/1.1 101"));
  // The picture arrives as the front-end's RGBA packet (a loopback host sends pictures).
  std::optional<std::string> picture;
  for (int i = 0; i < 50 && !picture; ++i) {
    auto [op, payload] = page.read_frame();
    if (op != 2) break;
    if (payload.size() == 12 + 64 * 48 * 4) picture = payload;
  }
  ASSERT_TRUE(picture) << "no picture reached the page";
  const auto* p = reinterpret_cast<const std::uint8_t*>(picture->data());
  EXPECT_EQ(proto::wire::le::u32(p), 64u);
  EXPECT_EQ(proto::wire::le::u32(p + 4), 48u);
  EXPECT_EQ(proto::wire::le::u32(p + 8), 7u);
  EXPECT_EQ(p[12], 7);  // the backend fills its frame with its sequence number

  // A navigation key from the page reaches the host's input.
  page.send(fws::testing::client_frame(2, std::string("\x03\x02", 2)));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(backend_->mu);
    return !backend_->inputs.empty();
  }));
  // The page goes; its socket session lets go of the controller session before the test
  // drops it (sessions end on the runtime, which this fixture stops afterwards).
  page_holder.reset();
  (*session)->disconnect();
  EXPECT_TRUE(test::eventually([&] { return session->use_count() == 1; })) << session->use_count();
}

}  // namespace
}  // namespace tavo::test

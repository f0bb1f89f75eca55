// The controller's fast path against a real host server: a session that connects over TCP
// or over the reliable UDP stream becomes UDP-active once the host echoes its probes,
// measures its round trip, and sends input as datagrams; the socket binding rules.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "remote/client/controller_context.hpp"
#include "remote/client/trp_remote_client.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/server/host_server_fixture.hpp"
#include "remote/client/client_fast_path.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tavo::test {
namespace {

namespace udp = remote::udp;
namespace udp_fast = remote::udp_fast;
using remote::client::TrpRemoteClient;

class ClientFastPathTest : public HostServerTest {
 protected:
  void SetUp() override {
    HostServerTest::SetUp();
    backend_->pin = "135790";
    backend_->targets = {target_named("screen-1")};  // input goes to the first target
  }

  // Runs `work` on the runtime's workers (the session's tasks live there) and waits for it.
  template <class T>
  T on_runtime(asio::awaitable<T> work) {
    auto f = asio::co_spawn(asio::make_strand(rt_->executor()), std::move(work), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return f.get();
  }

  TrpRemoteClient::Ptr connect(const std::string& address) {
    remote::client::ConnectRequest r;
    r.controller = controller_;
    r.address = address;
    r.client_name = "Test Phone";
    r.client_platform = "ios";
    r.secret.emplace("135790");
    auto s = on_runtime(TrpRemoteClient::connect_with_account(std::move(r)));
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  TempDir dir_{"tavo-fastpath"};
  const std::shared_ptr<remote::client::ControllerContext> controller_ =
      std::make_shared<remote::client::ControllerContext>(dir_.path());
};

std::vector<std::uint8_t> key_press() {
  proto::wire::TrpInputPacket p{proto::wire::TrpInputPacket::HidKey{0x04, 0, 0, true}};
  std::vector<std::uint8_t> out(proto::wire::TrpInputPacket::encoded_size(p));
  EXPECT_TRUE(proto::wire::TrpInputPacket::encode(p, out));
  return out;
}

TEST_F(ClientFastPathTest, DirectSessionGoesActiveAndSendsInputOverUdp) {
  ASSERT_TRUE(start());
  auto s = connect("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->fast_path_offered()) << "known once the connect ended";
  ASSERT_TRUE(eventually([&] { return s->is_udp_active(); })) << "the host never echoed";
  auto fp = s->fast_path();
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->endpoint()->peer().port(), port_);
  ASSERT_TRUE(s->try_send_udp_ctrl_now(key_press()));
  EXPECT_TRUE(eventually([&] { return backend_->locked([&] { return !backend_->inputs.empty(); }); }))
      << "the host's session did not get the datagram's input";
  // A rebind replaces the socket and the path comes back on the new one.
  const auto old_socket = fp->endpoint()->socket();
  EXPECT_TRUE(on_runtime(s->rebind_udp_fast_path()));
  EXPECT_NE(fp->endpoint()->socket(), old_socket);
  s->disconnect();
}

TEST_F(ClientFastPathTest, StreamSessionSharesItsSocket) {
  ASSERT_TRUE(start());
  auto s = connect("udp://127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->is_udp_active(); }));
  auto fp = s->fast_path();
  ASSERT_TRUE(fp);
  const auto shared = fp->endpoint()->socket();
  // Rebinding a session over the stream asks for probes only; the socket stays.
  EXPECT_TRUE(on_runtime(s->rebind_udp_fast_path()));
  EXPECT_EQ(fp->endpoint()->socket(), shared);
  ASSERT_TRUE(s->try_send_udp_ctrl_now(key_press()));
  EXPECT_TRUE(eventually([&] { return backend_->locked([&] { return !backend_->inputs.empty(); }); }));
  s->disconnect();
}

TEST_F(ClientFastPathTest, PicturesComeOverTheActivePathIntoTheFrameStore) {
  auto target = target_named("screen-1");
  target.resolution = {64, 48};
  backend_->targets = {target};
  backend_->frame_width = 64;
  backend_->frame_height = 48;
  backend_->frame_seq = 9;
  ASSERT_TRUE(start());
  auto s = connect("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(s);
  // Active first, so the host's writer sends the pictures as datagrams: the receive task
  // opens, reassembles and ingests them.
  ASSERT_TRUE(eventually([&] { return s->is_udp_active(); }));
  auto subscribed = on_runtime([](TrpRemoteClient::Ptr s) -> asio::awaitable<Result<void>> {
    std::vector<proto::records::VideoFrameCodec> codecs{proto::records::VideoFrameCodec::ZlibRgba};
    co_return co_await remote::client::subscribe_stream_with_codecs(*s, "screen-1", 30, std::move(codecs));
  }(s));
  ASSERT_TRUE(subscribed) << subscribed.error();
  const auto& store = *s->media().frame_store();
  ASSERT_TRUE(eventually([&] { return store.latest().has_value(); })) << "no picture arrived";
  const auto picture = *store.latest();
  EXPECT_EQ(picture.width, 64U);
  EXPECT_EQ(picture.height, 48U);
  EXPECT_EQ(picture.seq, 9U);
  ASSERT_EQ(picture.rgba->size(), 64U * 48 * 4);
  EXPECT_EQ((*picture.rgba)[0], 9);  // the backend fills its frame with its sequence number
  EXPECT_TRUE(s->is_udp_active());
  s->disconnect();
}

TEST_F(ClientFastPathTest, NoFastPathWithoutAnOffer) {
  options_.network_profile = [] {
    proto::records::DynamicNetworkProfile p;
    p.enable_trp_udp_lan = false;
    return p;
  };
  ASSERT_TRUE(start());
  auto s = connect("127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(s);
  // The welcome is the only offer a session gets, and it came before the connect ended.
  EXPECT_FALSE(s->fast_path_offered());
  EXPECT_FALSE(s->fast_path());
  EXPECT_FALSE(s->is_udp_active());
  EXPECT_FALSE(on_runtime(s->rebind_udp_fast_path()));
  s->disconnect();
}

TEST(ClientUdpBinding, CandidatesByPeer) {
  auto rt = std::move(*Runtime::create(1));
  struct Case {
    const char* peer;
    bool prefer_physical;
    const char* local_any;
  };
  const Case cases[] = {
      {"::1", true, "::"},           // IPv6: the unspecified address, whatever the mode
      {"127.0.0.1", true, "0.0.0.0"},  // not a private LAN peer: no physical candidate
      {"127.0.0.1", false, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const udp::UdpEndpoint peer(boost::asio::ip::make_address(c.peer), 9);
    auto b = remote::client::bind_connected_client_udp_socket_with_mode(rt->executor(), peer, c.prefer_physical);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->bound_physical);
    EXPECT_EQ(b->socket->remote_endpoint(), peer);  // connected
    EXPECT_NE(b->socket->local_endpoint().port(), 0);
  }
}

}  // namespace
}  // namespace tavo::test

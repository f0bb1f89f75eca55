// A relay session the cloud opens, end to end: our local host registered through our real
// mesh agent (the application's own spawn, with its hosting hooks) on the test cloud over
// wss, the test relay attached to that cloud, and our controller asking the cloud for a
// relay session as the controller's code does. The cloud pushes "relay_open" with the
// relay's certificate; the host's agent admits it under the cloud's configured authority
// key and serves the leg; the controller works through the relay end-to-end encrypted; the
// end of the session reaches the cloud as the host's one closing receipt. Relay opens
// whose certificate the host cannot verify dial nothing and report nothing.
#include "app/relay_road_fixture.hpp"

namespace tavo::test {
namespace {

using RelayOpenEndToEnd = RelayRoadFixture;

TEST_F(RelayOpenEndToEnd, TheCloudsRelaySessionCarriesAWholeSessionAndEndsInOneClosingReceipt) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");

  auto ticket = open_relay_session();
  ASSERT_TRUE(ticket) << ticket.error();
  const std::string sid = ticket->session_id;
  // The host's agent admitted the cloud's open and dialled the relay as host.
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return host_joins(r, sid) == 1; }, 20s));
  // The leg counts its bytes into the session's meter.
  const auto meter = host_caches_->net->relay_meters.lookup(sid, "host");
  ASSERT_NE(meter, nullptr);

  auto s = connect_through(*ticket);
  ASSERT_TRUE(s) << s.error();
  session_ = *s;
  EXPECT_TRUE(session_->via_relay());
  EXPECT_TRUE(session_->is_e2ee());
  EXPECT_EQ(session_->host_id(), host_->host_identity().host_id);

  // Targets.
  const proto::messages::TrpRpcRequest list = proto::messages::req::ListTargets{};
  auto targets = on_controller(session_->call_rpc(list, 10));
  ASSERT_TRUE(targets) << targets.error();
  const auto* snapshot = std::get_if<proto::messages::evt::TargetsSnapshot>(&*targets);
  ASSERT_NE(snapshot, nullptr);
  ASSERT_FALSE(snapshot->targets.empty());
  EXPECT_EQ(snapshot->targets[0].id, "primary");

  // Pictures: the host's producer publishes one, the controller's frame store gets it.
  auto subscribed = on_controller(remote::client::subscribe_stream_with_codecs(
      *session_, "primary", 30, {proto::records::VideoFrameCodec::ZlibRgba}));
  ASSERT_TRUE(subscribed) << subscribed.error();
  const std::uint32_t w = 16, h = 8;
  // Away from the LAN pictures travel as RGB565: these opaque colours are exact in it.
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const unsigned r = (i * 3) % 32, g = (i * 5) % 64, b = (i * 7 + 1) % 32;
    for (const unsigned v : {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255u})
      pixels.push_back(static_cast<std::uint8_t>(v));
  }
  host_->media().push_frame_rgba(w, h, 0, std::make_shared<const std::vector<std::uint8_t>>(pixels));
  const auto& store = *session_->media().frame_store();
  ASSERT_TRUE(eventually([&] {
    const auto latest = store.latest();
    return latest && latest->width == w && latest->height == h;
  }, 20s)) << "no picture of the host reached the controller";
  EXPECT_EQ(*store.latest()->rgba, pixels);

  // A file pushed to the host's shared folder arrives whole.
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  put_file(dir_.path() / "upload" / "notes.bin", content);
  auto pushed = on_controller(remote::client::upload_and_push_file_to(
      *session_, "primary", dir_.path() / "upload" / "notes.bin", std::optional<std::string>("/Download/in")));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(slurp(host_->shared_storage_root() / "Download" / "in" / "notes.bin"), content);

  // The controller leaves: the relay closes the host's leg, and the host reports the
  // session's traffic, closed. Everything that held the meter lets go of it: the leg, the
  // periodic receipts, and the relay open's task once its last receipt went out; what the
  // cloud holds then is all the session will send.
  session_->disconnect();
  ASSERT_TRUE(eventually([&] { return meter.use_count() == 1; }, 30s)) << meter.use_count();
  EXPECT_EQ(host_caches_->net->relay_meters.lookup(sid, "host"), nullptr);
  const auto receipts = receipts_for(cloud_, sid);
  std::vector<pc::RelayTrafficReceiptRequest> closing;
  for (const auto& receipt : receipts)
    if (receipt.closed) closing.push_back(receipt);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].role, "host");
  // The receipt carries the meter's totals: the whole session went through the host's
  // leg, and it received more than the file.
  EXPECT_EQ(closing[0].tx_bytes, meter->tx_bytes.load());
  EXPECT_EQ(closing[0].rx_bytes, meter->rx_bytes.load());
  EXPECT_GT(closing[0].tx_bytes, 0u);
  EXPECT_GT(closing[0].rx_bytes, content.size());
  for (const auto& receipt : receipts) {
    EXPECT_EQ(receipt.role, "host");
    EXPECT_LE(receipt.tx_bytes, closing[0].tx_bytes);
    EXPECT_LE(receipt.rx_bytes, closing[0].rx_bytes);
  }
  // Every receipt came with the host's own token.
  for (const auto& request : cloud_.requests_to(kReceiptRoute)) {
    EXPECT_EQ(request.header("authorization"), "Bearer " + host_token_);
  }

  const auto record = relay_.record();
  const auto* relayed = record.session(sid);
  ASSERT_NE(relayed, nullptr);
  EXPECT_TRUE(relayed->paired);
  EXPECT_GT(relayed->controller_to_host, content.size());
  EXPECT_EQ(host_joins(record, sid), 1u);
}

TEST_F(RelayOpenEndToEnd, RelayOpensTheHostCannotVerifyDialNothingAndReportNothing) {
  ASSERT_TRUE(host_online()) << agent_->last_error().value_or("");
  const std::string relay_authority = relay_.base_url();
  struct Case {
    const char* name;
    std::string sid;
    std::optional<pc::OfficialRelayNodeCert> cert;
  };
  const Case cases[] = {
      {"signed by another key", "bad-other-key",
       rc::cloud_test::signed_relay_cert("relay-1", relay_authority, rc::cloud_test::kOtherSeed)},
      {"naming another host", "bad-other-host",
       rc::cloud_test::signed_relay_cert("relay-1", "wss://relay.example.net:443", cloud_.authority_seed_hex())},
      {"expired", "bad-expired",
       rc::cloud_test::signed_relay_cert("relay-1", relay_authority, cloud_.authority_seed_hex(),
                                         rc::cloud_test::Validity::expired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay would take the host's join: only the host's admission stands in the way.
    relay_.allow(c.sid, "host", "tok-" + c.sid);
    const pc::SignalEnvelope open{pc::sig::RelayOpen{c.sid, kHostDevice, relay_.session_url(c.sid), "tok-" + c.sid,
                                                     json::RawJson{}, false, c.cert}};
    ASSERT_TRUE(cloud_.push_signal(kHostDevice, open));
  }
  // The agent reads its messages in order: once the cloud's own open that follows them is
  // served, every one before it was decided.
  auto ticket = open_relay_session();
  ASSERT_TRUE(ticket) << ticket.error();
  ASSERT_TRUE(relay_.wait_for([&](const RelayRecord& r) { return host_joins(r, ticket->session_id) == 1; }, 20s));
  stop_host_device();

  const auto record = relay_.record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_joins(record, c.sid), 0u);
    EXPECT_EQ(record.session(c.sid), nullptr);
    EXPECT_TRUE(receipts_for(cloud_, c.sid).empty());
  }
}

}  // namespace
}  // namespace tavo::test

// Media lanes of a session through a relay, against the scripted host: the proof
// exchange, video over the lane, and the lane's end.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "client_test_support.hpp"
#include "proto/wire/video.hpp"
#include "remote/e2ee/media_lane.hpp"
#include "remote/frame_ws/frame_store.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace pm = proto::messages;
namespace wire = proto::wire;

std::vector<std::uint8_t> tiny_video_packet() {
  wire::VideoFrameHeader header;
  header.codec = proto::records::VideoFrameCodec::RawRgba;
  header.keyframe = true;
  header.width = 2;
  header.height = 2;
  header.frame_seq = 1;
  const std::vector<std::uint8_t> rgba(16, 0x7F);
  std::vector<std::uint8_t> out(wire::VideoFrameHeader::kSize + rgba.size());
  auto n = wire::VideoFrameHeader::encode_with_payload(header, rgba, out);
  out.resize(n ? *n : 0);
  return out;
}

// Waits (bounded) until the store holds a picture.
asio::awaitable<bool> picture_arrives(std::shared_ptr<frame_ws::LatestRemoteFrameStore> store) {
  auto waker = Waker::create(co_await asio::this_coro::executor);
  auto subscription = store->subscribe_frames(waker);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!store->latest()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    (void)co_await waker->wait_until(deadline);
  }
  co_return true;
}

TEST(ControllerMediaLane, ProvesItselfCarriesVideoAndEndsWithTheSession) {
  for (const bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "matching proof" : "proof off by one byte");
    ClientHarness h;
    Signal lane_over;
    std::string lane_path;
    std::optional<bool> proof_matched;
    auto host = [&]() -> asio::awaitable<Result<bool>> {
      TRY_CO(auto main, co_await h.host().accept());
      TRY_CO_VOID(co_await main.accept_e2ee());
      TRY_CO_VOID(co_await main.recv_request());
      const pm::TrpRpcMessage welcome = main.welcome("host-lane", test::fresh_host_identity());
      TRY_CO_VOID(co_await main.send_event(welcome));

      TRY_CO(auto lane, co_await h.host().accept());
      lane_path = lane.path();
      TRY_CO(auto keys, e2ee::derive_media_lane_ciphers(main.transcript(), 0));
      TRY_CO(auto proof, co_await lane.recv_frame());
      proof_matched = proof.bytes().size() == keys.controller_proof.size() &&
                      std::equal(keys.controller_proof.begin(), keys.controller_proof.end(), proof.bytes().begin());
      auto answer = keys.host_proof;
      if (!honest) answer[20] ^= 1;
      TRY_CO_VOID(co_await lane.send_frame(ws::opcode::binary, answer));
      if (honest) {
        TRY_CO(auto sealed, keys.host_seal.seal(2, tiny_video_packet()));
        TRY_CO_VOID(co_await lane.send_frame(ws::opcode::binary, sealed));
      }
      TRY_CO(auto lane_closed, co_await lane.wait_end());
      lane_over.raise();
      (void)co_await main.wait_end();
      co_return lane_closed;
    };
    auto hf = h.start(host());
    auto req = h.request("ws://" + h.host().address() + "/v1/relay/sess1");
    auto s = h.run(TrpRemoteClient::connect_via_relay_with_account(std::move(req), 1));
    ASSERT_TRUE(s) << s.error();
    auto& session = **s;
    EXPECT_TRUE(session.via_relay());
    EXPECT_EQ(session.relay_kind(), 1);
    EXPECT_FALSE(session.media().frame_store()->is_striped_tcp_mode()) << "one lane without relay capabilities";
    if (honest) {
      EXPECT_TRUE(h.run(picture_arrives(session.media().frame_store())));
      session.disconnect();
      lane_over.wait();
    } else {
      lane_over.wait();
      EXPECT_TRUE(session.is_connected()) << "a lane that fails leaves the session alone";
      EXPECT_FALSE(session.media().frame_store()->latest());
      session.disconnect();
    }
    auto lane_closed = ClientHarness::get(hf);
    ASSERT_TRUE(lane_closed) << lane_closed.error();
    EXPECT_EQ(*lane_closed, honest) << "the session's end sends the lane's Close";
    EXPECT_EQ(lane_path, "/v1/relay/sess1__media");
    EXPECT_EQ(proof_matched, true);
  }
}

// A host that stops reading a lane (it pings, and never takes the pongs) gets the lane cut
// once one write has waited the session's write limit, instead of a lane stuck for good.
TEST(ControllerMediaLane, IsCutWhenTheHostStopsReadingIt) {
  ClientHarness h;
  auto host = [&]() -> asio::awaitable<Result<bool>> {
    TRY_CO(auto main, co_await welcomed(h.host(), "host-lane"));
    TRY_CO(auto lane, co_await h.host().accept());
    TRY_CO(auto keys, e2ee::derive_media_lane_ciphers(main.transcript(), 0));
    TRY_CO_VOID(co_await lane.recv_frame());
    TRY_CO_VOID(co_await lane.send_frame(ws::opcode::binary, keys.host_proof));
    lane.shrink_receive_buffer(16'384);
    std::vector<std::uint8_t> pings;
    for (int i = 0; i < 1000; ++i) {
      pings.insert(pings.end(), {0x89, 125});
      pings.insert(pings.end(), 125, 'p');
    }
    // Once the pongs fill the sockets' buffers the lane stops taking pings: it is stuck
    // answering them (or already cut).
    bool stuck = false;
    for (int i = 0; i < 512 && !stuck; ++i) {
      stuck = !co_await with_timeout(lane.send_raw(pings), 2s, std::string("stuck"));
    }
    if (!stuck) co_return fail("the lane kept reading");
    // Nothing is read until the controller has gone: reading would take the pongs off the
    // stuck write.
    if (!co_await lane.wait_peer_gone()) co_return fail("the stuck lane was never cut");
    co_return co_await lane.wait_end(5000ms);
  };
  auto hf = h.start(host());
  auto req = h.request("ws://" + h.host().address() + "/v1/relay/sess1");
  req.timings.write_limit = 500ms;
  auto s = h.run(TrpRemoteClient::connect_via_relay_with_account(std::move(req), 1));
  ASSERT_TRUE(s) << s.error();
  auto ended = ClientHarness::get(hf);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_FALSE(*ended) << "cut, without a Close";
  (*s)->disconnect();
}

}  // namespace
}  // namespace tavo::remote::client

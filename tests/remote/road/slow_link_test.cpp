// Our controller on a slow link to our host: the host's sending direction shaped to
// 2 Mbit/s (a token bucket on its side of a link between two namespaces, 25 ms each way).
// A video session of changing desktop content holds with pictures arriving and the host's
// queue held to a fraction of a second of the link; a reply far larger than the link
// carries in the write deadline arrives whole; a large reply beside the video leaves without
// filling the host's queue, and the pictures go on after it as pictures coded against the
// ones before, not as a run of key frames, each longer on this link than the host's
// encoder waits for a viewer that fell behind; a picture that changes whole (a full text
// area scrolling) is coded to leave within a fraction of a second of the link's measured
// rate; a controller that stops
// reading is still cut once the link shows no progress for the deadline.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/waker.hpp"
#include "remote/client/stream_requests.hpp"
#include "remote/client/typed_requests.hpp"
#include "support/scripted_client_controller.hpp"
#include "support/slow_link_rig.hpp"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRateKbit = 2000;
constexpr double kLinkBytesPerSecond = kRateKbit * 1000.0 / 8;
const LinkImpairment kTwoMegabits{.delay = 25ms, .rate_kbit_a_to_b = kRateKbit};

// A command whose reply carries `bytes` of output.
proto::messages::req::ExecCommand command_printing(std::size_t bytes) {
  proto::messages::req::ExecCommand cmd;
  cmd.req_tag = "big";
  cmd.target_id = "display-1";
  cmd.command = "yes abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(bytes);
  cmd.shell = "/bin/sh";
  cmd.timeout_ms = 120'000;
  cmd.max_output_bytes = 16u << 20;
  return cmd;
}

// Sets the receive buffer of this process's TCP connections to `address`:`port` to `bytes`
// (the kernel then holds about twice that unread); how many it found.
int shrink_receive_buffers_towards(const asio::ip::address_v4& address, std::uint16_t port, int bytes) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohl(peer.sin_addr.s_addr) != address.to_uint() || ntohs(peer.sin_port) != port) continue;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) ++found;
  }
  return found;
}

#define RIG_OR_SKIP(rig)                                                   \
  if (!(rig).error.empty()) {                                              \
    if ((rig).error.starts_with("network namespaces")) GTEST_SKIP() << (rig).error; \
    FAIL() << (rig).error;                                                 \
  }

// Every unit our controller receives for `length` (or until the session ends), in the
// front end's packet, with the time since the start, counted per 5 s in `per_5s`.
template <class Seen>
asio::awaitable<void> each_unit(SlowLinkRig& r, Clock::duration length, std::vector<int>& per_5s, Seen seen) {
  auto& store = *r.session->media().frame_store();
  auto waker = Waker::create(co_await asio::this_coro::executor);
  auto subscription = store.subscribe_frames(waker);
  const auto start = Clock::now(), end = start + length;
  std::uint32_t last = 0;
  while (Clock::now() < end && r.session->is_connected()) {
    co_await waker->wait_until(std::min(end, Clock::now() + 1s));
    for (auto next = store.encode_next_h264_packet(last); !next.packet.empty(); next = store.encode_next_h264_packet(last)) {
      last = next.seq;
      const auto at = Clock::now() - start;
      ++per_5s[std::min(per_5s.size() - 1, static_cast<std::size_t>(at / 5s))];
      seen(next.packet, at);
    }
  }
}

Result<void> subscribe_h264(SlowLinkRig& rig) {
  return rig.on_client(remote::client::subscribe_stream_with_codecs(
      *rig.session, "display-1", 30, {proto::records::VideoFrameCodec::H264AnnexB}));
}

TEST(SlowLink, AVideoSessionHoldsWithPicturesArrivingAndTheQueueBounded) {
  SlowLinkRig rig(kTwoMegabits, 1280, 720, 30);
  RIG_OR_SKIP(rig);
  auto subscribed = subscribe_h264(rig);
  ASSERT_TRUE(subscribed) << subscribed.error();

  // For 60 s, at every unit that arrives: how many came in each 5 s, and what the host holds.
  struct Watch {
    std::vector<int> units_per_5s = std::vector<int>(12, 0);
    std::uint64_t most_queued_after_start = 0, most_queued = 0;
    int readings = 0;  // of the host's queue, after the start
  };
  const auto watch = rig.on_client([](SlowLinkRig& r) -> asio::awaitable<Watch> {
    Watch w;
    co_await each_unit(r, 60s, w.units_per_5s, [&](const std::vector<std::uint8_t>&, Clock::duration at) {
      const auto queued = r.host_queued();
      if (!queued) return;
      w.most_queued = std::max(w.most_queued, *queued);
      // The first key frame leaves before the link's rate is known.
      if (at < 10s) return;
      ++w.readings;
      w.most_queued_after_start = std::max(w.most_queued_after_start, *queued);
    });
    co_return w;
  }(rig));
  EXPECT_TRUE(rig.session->is_connected());
  for (std::size_t i = 0; i < watch.units_per_5s.size(); ++i)
    EXPECT_GT(watch.units_per_5s[i], 0) << "no picture between " << i * 5 << " and " << i * 5 + 5 << " s";
  EXPECT_GT(watch.readings, 0) << "the host's queue was never read";
  EXPECT_LE(static_cast<double>(watch.most_queued_after_start), 0.5 * kLinkBytesPerSecond)
      << "at most " << watch.most_queued << " bytes queued in all";
}

TEST(SlowLink, AReplyOfNineMegabytesArrivesWhole) {
  SlowLinkRig rig(kTwoMegabits, 640, 480, 5);
  RIG_OR_SKIP(rig);
  // 9 MiB takes some 38 s at this rate, far beyond the 10 s a write may stay without progress.
  constexpr std::size_t kBytes = 9u << 20;
  auto done = rig.on_client(remote::client::exec_command_ext(*rig.session, command_printing(kBytes)));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stdout_text.size(), kBytes);
  EXPECT_FALSE(done->truncated);
  EXPECT_TRUE(rig.session->is_connected());
}

TEST(SlowLink, ALargeReplyBesideVideoLeavesWithTheHostsQueueBoundedAndPicturesFollowIt) {
  SlowLinkRig rig(kTwoMegabits, 1920, 1080, 30);
  RIG_OR_SKIP(rig);
  auto subscribed = subscribe_h264(rig);
  ASSERT_TRUE(subscribed) << subscribed.error();

  // Pictures, then a reply of some 2 s that lets the host measure the link (the pictures may
  // all have gone over the fast path, which tells it nothing of the link's rate), then a
  // reply of some 13 s at this rate with the host's queue read every 50 ms while it leaves;
  // then pictures again, the video held back meanwhile: a key frame of this desktop takes
  // the link longer than the encoder waits for a viewer that fell behind, so a host that
  // answers the wait with a key frame sends nothing but key frames from here on.
  constexpr std::size_t kMeasuringBytes = 512u << 10;
  constexpr std::size_t kBytes = 3u << 20;
  constexpr int kPicturesAfter = 30;
  constexpr int kKeyFramesAfterAtMost = 2;
  using Reply = std::optional<Result<remote::client::CommandOutcome>>;
  struct Watch {
    Reply measuring, reply;
    int pictures = 0, pictures_after = 0, key_frames_after = 0, readings = 0;
    std::uint64_t most_queued = 0;
  };
  const auto watch = rig.on_client([](SlowLinkRig& r) -> asio::awaitable<Watch> {
    Watch w;
    auto& store = *r.session->media().frame_store();
    auto waker = Waker::create(co_await asio::this_coro::executor);
    auto subscription = store.subscribe_frames(waker);
    std::uint32_t last = 0;
    for (const auto until = Clock::now() + 30s; w.pictures < 60 && Clock::now() < until;) {
      co_await waker->wait_until(std::min(until, Clock::now() + 1s));
      for (auto next = store.encode_next_h264_packet(last); !next.packet.empty(); next = store.encode_next_h264_packet(last)) {
        last = next.seq;
        ++w.pictures;
      }
    }
    w.measuring = co_await remote::client::exec_command_ext(*r.session, command_printing(kMeasuringBytes));
    auto reply = std::make_shared<Reply>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](SlowLinkRig& r, proto::messages::req::ExecCommand cmd, std::shared_ptr<Reply> reply,
                      std::shared_ptr<Waker> waker) -> asio::awaitable<void> {
                     *reply = co_await remote::client::exec_command_ext(*r.session, std::move(cmd));
                     waker->poke();
                   }(r, command_printing(kBytes), reply, waker),
                   asio::detached);
    for (const auto until = Clock::now() + 120s; !*reply && Clock::now() < until;) {
      co_await waker->wait_until(std::min(until, Clock::now() + 50ms));
      if (auto queued = r.host_queued()) {
        ++w.readings;
        w.most_queued = std::max(w.most_queued, *queued);
      }
    }
    w.reply = *reply;
    for (const auto until = Clock::now() + 30s; w.pictures_after < kPicturesAfter && Clock::now() < until;) {
      co_await waker->wait_until(std::min(until, Clock::now() + 50ms));
      for (auto next = store.encode_next_h264_packet(last); !next.packet.empty(); next = store.encode_next_h264_packet(last)) {
        last = next.seq;
        ++w.pictures_after;
        // The front end's packet: its flags (bit 0: key frame) at byte 16.
        if (next.packet.size() > 16 && (next.packet[16] & 1) != 0) ++w.key_frames_after;
      }
      if (auto queued = r.host_queued()) w.most_queued = std::max(w.most_queued, *queued);
    }
    co_return w;
  }(rig));
  EXPECT_GT(watch.pictures, 0);
  ASSERT_TRUE(watch.measuring && *watch.measuring) << (watch.measuring ? watch.measuring->error() : "");
  ASSERT_TRUE(watch.reply) << "no reply in 120 s";
  ASSERT_TRUE(*watch.reply) << watch.reply->error();
  EXPECT_EQ((*watch.reply)->stdout_text.size(), kBytes);
  EXPECT_GE(watch.pictures_after, kPicturesAfter) << "the pictures stopped with the reply";
  EXPECT_LE(watch.key_frames_after, kKeyFramesAfterAtMost) << "of " << watch.pictures_after << " pictures";
  EXPECT_GT(watch.readings, 0) << "the host's queue was never read";
  EXPECT_LE(static_cast<double>(watch.most_queued), 0.5 * kLinkBytesPerSecond);
  EXPECT_TRUE(rig.session->is_connected());
}

TEST(SlowLink, PicturesThatChangeWholeLeaveWithinAFractionOfASecondOfTheLink) {
  // The lines of the full text area scroll every 4 s (120 characters a line, one typed a
  // picture). Coded under the encoder's data-rate limit alone, such a picture takes a
  // second of the bitrate's limit and several seconds of this link, and every picture after
  // it waits.
  SlowLinkRig rig(kTwoMegabits, 1920, 1080, 30, {}, true, true);
  RIG_OR_SKIP(rig);
  // A reply of some 2 s first, which lets the host measure the link: the video that follows
  // is coded for it from its first picture on.
  auto measuring = rig.on_client(remote::client::exec_command_ext(*rig.session, command_printing(512u << 10)));
  ASSERT_TRUE(measuring) << measuring.error();
  auto subscribed = subscribe_h264(rig);
  ASSERT_TRUE(subscribed) << subscribed.error();
  struct Watch {
    std::vector<int> units_per_5s = std::vector<int>(4, 0);
    std::size_t largest = 0;
  };
  const auto watch = rig.on_client([](SlowLinkRig& r) -> asio::awaitable<Watch> {
    Watch w;
    co_await each_unit(r, 20s, w.units_per_5s, [&](const std::vector<std::uint8_t>& unit, Clock::duration) {
      w.largest = std::max(w.largest, unit.size());
    });
    co_return w;
  }(rig));
  for (std::size_t i = 0; i < watch.units_per_5s.size(); ++i)
    EXPECT_GT(watch.units_per_5s[i], 0) << "no picture between " << i * 5 << " and " << i * 5 + 5 << " s";
  EXPECT_LE(static_cast<double>(watch.largest), 0.35 * kLinkBytesPerSecond);
  EXPECT_TRUE(rig.session->is_connected());
}

TEST(SlowLink, AControllerThatStopsReadingIsCutOnceTheLinkShowsNoProgress) {
  remote::server::HostServerOptions options;
  options.timings.write_deadline = 2s;
  options.timings.idle_limit = 600s;  // only the stalled link may end it
  SlowLinkRig rig(kTwoMegabits, 640, 480, 30, options, false);
  RIG_OR_SKIP(rig);
  // A controller that subscribes to the stream and then reads nothing more: the picture
  // fills its receive buffer, the host's bytes wait without progress, and the host cuts it.
  // Its receive buffer is made small first: the pictures come only as fast as the link
  // drains them, and the megabytes our dialler's tuned buffer takes unread would hold the
  // window open for minutes.
  // The controller's side takes at most 64 KiB unread, so its window closes within a second
  // of the link's rate instead of after the megabytes a grown buffer holds, which the
  // pictures, sent only as fast as the link drains them, take a minute to fill.
  rig.link->in_b([] { std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 16384 65536"; });
  const std::string url = "ws://" + NetnsLink::address_a().to_string() + ":" + std::to_string(rig.port) + "/trp";
  const auto cut = rig.on_client([](std::string url, SlowLinkRig& r) -> asio::awaitable<bool> {
    auto c = co_await ScriptedController::open_e2ee(url);
    if (!c) co_return false;
    EXPECT_EQ(shrink_receive_buffers_towards(NetnsLink::address_a(), r.port, 64 * 1024), 1);
    HelloOptions hello;
    hello.pin = "246810";
    if (!co_await c->send_request(c->hello(hello))) co_return false;
    if (!(co_await c->next_event()).as<proto::messages::evt::Welcome>()) co_return false;
    proto::messages::req::SubscribeStream sub;
    sub.target_id = "display-1";
    sub.max_fps = 30;
    sub.accepted_codecs = {proto::records::VideoFrameCodec::H264AnnexB};
    if (!co_await c->send_request(proto::messages::TrpRpcRequest{sub}, 2)) co_return false;
    // Nothing is read from here on; the host's end shows as a closed connection.
    const auto until = Clock::now() + 120s;
    while (Clock::now() < until) {
      if (r.backend->locked([&] { return !r.backend->disconnected.empty(); })) co_return true;
      co_await sleep_for(100ms);
    }
    co_return false;
  }(url, rig));
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace tavo::test

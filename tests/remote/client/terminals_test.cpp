// Terminals from the controller against a scripted host: output buffered by the reader
// and taken by drains (acknowledged once, exits reported once), and the packets that type
// into, resize and signal a terminal.

#include <gtest/gtest.h>

#include "proto/wire/terminal.hpp"
#include "remote/client/terminals.hpp"
#include "request_test_support.hpp"

namespace tavo::remote::client {
namespace {

using namespace client_test;
namespace wire = proto::wire;

// Packets of one type the host received.
std::vector<std::vector<std::uint8_t>> packets_of(const HostLog& log, wire::PacketType type) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& p : log.packets())
    if (!p.empty() && p[0] == static_cast<std::uint8_t>(type)) out.push_back(std::move(p));
  return out;
}

asio::awaitable<Result<void>> send_output(FakeHostConn& conn, std::uint16_t term, std::uint64_t offset,
                                          std::size_t size, char fill) {
  const std::vector<std::uint8_t> data(size, static_cast<std::uint8_t>(fill));
  std::vector<std::uint8_t> packet(wire::TermData::kHeaderSize + size);
  (void)wire::encode_term_data(term, offset, data, packet);
  co_return co_await conn.send_packet(packet);
}

TEST(ControllerTerminals, DrainsTakeOutputOnceAndAcknowledgeIt) {
  ClientHarness h;
  auto log = std::make_shared<HostLog>();
  auto answer = [](FakeHostConn& conn, const pm::TrpRpcRequest&,
                   std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    // Output and the exit arrive before the answer, so they are in when the call returns.
    TRY_CO_VOID(co_await send_output(conn, 5, 0, 100, 'a'));
    TRY_CO_VOID(co_await send_output(conn, 5, 100, 50, 'b'));
    const pm::TrpRpcMessage exited = pm::evt::TerminalExited{"display-0", "term-5", 5, 7, "process exited"};
    TRY_CO_VOID(co_await conn.send_event(exited));
    const pm::TrpRpcMessage list = pm::evt::TerminalsSnapshot{"display-0", {}};
    co_return co_await conn.send_event(list, id);
  };
  auto hf = h.start(serve_requests(h.host(), "host-drain", answer, log));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;

  const auto quiet = drain_terminal_output(session, 9);
  EXPECT_FALSE(quiet.has_output);
  EXPECT_EQ(quiet.end_offset, 0U);
  EXPECT_TRUE(quiet.bytes.empty());
  EXPECT_FALSE(quiet.exit);

  ASSERT_TRUE(h.run(list_terminals(session, "display-0")));
  const auto first = drain_terminal_output(session, 5);
  EXPECT_TRUE(first.has_output);
  EXPECT_EQ(first.end_offset, 150U);
  EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.end()), std::string(100, 'a') + std::string(50, 'b'));
  ASSERT_TRUE(first.exit);
  EXPECT_EQ(first.exit->first, 7);
  EXPECT_EQ(first.exit->second, "process exited");

  const auto second = drain_terminal_output(session, 5);
  EXPECT_FALSE(second.has_output);
  EXPECT_FALSE(second.exit) << "an exit is reported by one drain only";

  // A request after the drains: the acknowledgements queued before it are in by its answer.
  ASSERT_TRUE(h.run(list_terminals(session, "display-0")));
  const auto acks = packets_of(*log, wire::PacketType::TermAck);
  ASSERT_EQ(acks.size(), 1U) << "only the drain that took output acknowledges";
  auto ack = wire::TermAckPacket::decode(acks[0]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (wire::TermAckPacket{5, 150, 262'144}));

  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
}

TEST(ControllerTerminals, InputIsCutIntoPiecesAndPacketsNeedAConnection) {
  ClientHarness h;
  auto log = std::make_shared<HostLog>();
  auto answer = [](FakeHostConn& conn, const pm::TrpRpcRequest&,
                   std::optional<std::uint64_t> id) -> asio::awaitable<Result<void>> {
    const pm::TrpRpcMessage list = pm::evt::TerminalsSnapshot{"display-0", {}};
    co_return co_await conn.send_event(list, id);
  };
  auto hf = h.start(serve_requests(h.host(), "host-input", answer, log));
  auto s = h.run(TrpRemoteClient::connect_with_account(h.request()));
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;

  std::vector<std::uint8_t> typed(70'000);
  for (std::size_t i = 0; i < typed.size(); ++i) typed[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(send_terminal_input(session, 3, typed));
  ASSERT_TRUE(send_terminal_input(session, 3, {}));  // nothing to send
  ASSERT_TRUE(send_terminal_resize(session, 3, 132, 43, 1056, 688));
  ASSERT_TRUE(send_terminal_signal(session, 3, wire::TermSignalCode::Sigint));
  ASSERT_TRUE(h.run(list_terminals(session, "display-0")));  // everything above is in by now

  const auto data = packets_of(*log, wire::PacketType::TermData);
  ASSERT_EQ(data.size(), 3U);
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> joined;
  for (const auto& p : data) {
    auto d = wire::decode_term_data(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->term_num, 3);
    EXPECT_EQ(d->offset, 0U);
    sizes.push_back(d->data.size());
    joined.insert(joined.end(), d->data.begin(), d->data.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32'768, 32'768, 4'464}));
  EXPECT_EQ(joined, typed);
  const auto resize = packets_of(*log, wire::PacketType::TermResize);
  ASSERT_EQ(resize.size(), 1U);
  EXPECT_EQ(*wire::TermResizePacket::decode(resize[0]), (wire::TermResizePacket{3, 132, 43, 1056, 688}));
  const auto signal = packets_of(*log, wire::PacketType::TermSignal);
  ASSERT_EQ(signal.size(), 1U);
  EXPECT_EQ(*wire::TermSignalPacket::decode(signal[0]), (wire::TermSignalPacket{3, wire::TermSignalCode::Sigint}));

  session.disconnect();
  ASSERT_TRUE(ClientHarness::get(hf));
  const std::vector<std::uint8_t> key{'x'};
  EXPECT_EQ(send_terminal_input(session, 3, key).error(), "disconnected");
  EXPECT_EQ(send_terminal_resize(session, 3, 80, 24, 0, 0).error(), "disconnected");
  EXPECT_EQ(send_terminal_signal(session, 3, wire::TermSignalCode::Sigterm).error(), "disconnected");
  EXPECT_EQ(send_terminal_ack(session, 3, 0, 1).error(), "disconnected");
}

}  // namespace
}  // namespace tavo::remote::client

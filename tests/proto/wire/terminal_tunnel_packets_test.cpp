#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "proto/wire/terminal.hpp"
#include "proto/wire/tunnel.hpp"
#include "proto/wire/wire_test_support.hpp"

namespace tavo::proto::wire {
namespace {

using wire_test::compact;
using wire_test::error_text;
using wire_test::hex_of;
using wire_test::packet_of;
using wire_test::with;

TEST(TerminalTunnelPackets, EncodeToTheDocumentedLayoutsAndBack) {
  const std::vector<std::uint8_t> data = {'l', 's', '\n'};
  std::vector<std::uint8_t> out(32);
  const auto term = encode_term_data(0x0102, 0x0A0B0C0D0E0F1011, data, out).value();
  EXPECT_EQ(hex_of(std::span(out).first(term)), compact("20 0201 11100f0e0d0c0b0a 6c730a"));
  const auto td = decode_term_data(std::span(out).first(term)).value();
  EXPECT_EQ(td.term_num, 0x0102);
  EXPECT_EQ(td.offset, 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(td.data.data(), out.data() + 11);
  EXPECT_EQ(td.data.size(), 3u);

  const auto tunnel = encode_tunnel_data(0xA1B2C3D4, data, out).value();
  EXPECT_EQ(hex_of(std::span(out).first(tunnel)), compact("30 d4c3b2a1 6c730a"));
  const auto tun = decode_tunnel_data(std::span(out).first(tunnel)).value();
  EXPECT_EQ(tun.stream_id, 0xA1B2C3D4u);
  EXPECT_EQ(tun.data.data(), out.data() + 5);

  const TermResizePacket resize{.term_num = 1, .cols = 80, .rows = 24, .pixel_width = 640,
                                .pixel_height = 0xFFFF};
  EXPECT_EQ(hex_of(TermResizePacket::encode(resize)), compact("21 0100 5000 1800 8002 ffff"));
  EXPECT_EQ(TermResizePacket::decode(TermResizePacket::encode(resize)).value(), resize);

  const TermAckPacket ack{.term_num = 2, .acked_offset = 0xFFFFFFFFFFFFFFFF, .window = 262144};
  EXPECT_EQ(hex_of(TermAckPacket::encode(ack)), compact("22 0200 ffffffffffffffff 00000400"));
  EXPECT_EQ(TermAckPacket::decode(TermAckPacket::encode(ack)).value(), ack);

  const TermSignalPacket sig{.term_num = 3, .signal = TermSignalCode::Sighup};
  EXPECT_EQ(hex_of(TermSignalPacket::encode(sig)), compact("23 0300 05"));
  EXPECT_EQ(TermSignalPacket::decode(TermSignalPacket::encode(sig)).value(), sig);

  const TunnelAckPacket credit{.stream_id = 9, .credit = 0xFFFFFFFF};
  EXPECT_EQ(hex_of(TunnelAckPacket::encode(credit)), compact("31 09000000 ffffffff"));
  EXPECT_EQ(TunnelAckPacket::decode(TunnelAckPacket::encode(credit)).value(), credit);

  const TunnelClosePacket close{.stream_id = 9, .flags = 3};
  EXPECT_EQ(hex_of(TunnelClosePacket::encode(close)), compact("32 09000000 03"));
  EXPECT_EQ(TunnelClosePacket::decode(TunnelClosePacket::encode(close)).value(), close);
  EXPECT_TRUE(close.aborts());
}

std::string term_data(const std::vector<std::uint8_t>& p) { return error_text(decode_term_data(p)); }
std::string resize(const std::vector<std::uint8_t>& p) { return error_text(TermResizePacket::decode(p)); }
std::string term_ack(const std::vector<std::uint8_t>& p) { return error_text(TermAckPacket::decode(p)); }
std::string signal(const std::vector<std::uint8_t>& p) { return error_text(TermSignalPacket::decode(p)); }
std::string tunnel_data(const std::vector<std::uint8_t>& p) { return error_text(decode_tunnel_data(p)); }
std::string credit(const std::vector<std::uint8_t>& p) { return error_text(TunnelAckPacket::decode(p)); }
std::string close(const std::vector<std::uint8_t>& p) { return error_text(TunnelClosePacket::decode(p)); }

TEST(TerminalTunnelPackets, DecodersCheckTypeLengthAndCodes) {
  const wire_test::DecodeCase cases[] = {
      {"term data: 10 bytes", term_data, packet_of(0x20, 10), "invalid terminal data frame"},
      {"term data: wrong type", term_data, packet_of(0x30, 11), "invalid terminal data frame"},
      {"term data: 11 bytes", term_data, packet_of(0x20, 11), ""},
      {"term data: 32,779 bytes", term_data, packet_of(0x20, 32779), ""},
      {"term data: 32,780 bytes", term_data, packet_of(0x20, 32780),
       "terminal data chunk exceeds 32 KiB limit"},
      {"resize: 10 bytes", resize, packet_of(0x21, 10), "invalid terminal resize packet"},
      {"resize: 12 bytes", resize, packet_of(0x21, 12), ""},
      {"term ack: 14 bytes", term_ack, packet_of(0x22, 14), "invalid terminal flow-control ack packet"},
      {"term ack: wrong type", term_ack, packet_of(0x21, 15), "invalid terminal flow-control ack packet"},
      {"signal: 3 bytes", signal, packet_of(0x23, 3), "invalid terminal signal packet"},
      {"signal: code 0", signal, with(packet_of(0x23, 4), 3, 0), "unknown terminal signal code 0"},
      {"signal: code 6", signal, with(packet_of(0x23, 4), 3, 6), "unknown terminal signal code 6"},
      {"signal: code 5, trailing byte", signal, with(packet_of(0x23, 5), 3, 5), ""},
      {"tunnel data: 4 bytes", tunnel_data, packet_of(0x30, 4), "invalid tcp tunnel data frame"},
      {"tunnel data: 5 bytes", tunnel_data, packet_of(0x30, 5), ""},
      {"tunnel data: 32,773 bytes", tunnel_data, packet_of(0x30, 32773), ""},
      {"tunnel data: 32,774 bytes", tunnel_data, packet_of(0x30, 32774),
       "tcp tunnel data chunk exceeds 32 KiB limit"},
      {"credit: 8 bytes", credit, packet_of(0x31, 8), "invalid tcp tunnel credit ack packet"},
      {"credit: wrong type", credit, packet_of(0x32, 9), "invalid tcp tunnel credit ack packet"},
      {"close: 5 bytes", close, packet_of(0x32, 5), "invalid tcp tunnel close packet"},
      {"close: flags 0", close, with(packet_of(0x32, 6), 5, 0), "invalid tcp tunnel close flags"},
      {"close: flags 4", close, with(packet_of(0x32, 6), 5, 4), "invalid tcp tunnel close flags"},
      {"close: flags 3", close, with(packet_of(0x32, 6), 5, 3), ""},
  };
  wire_test::expect_decodes(cases);
}

// Longer data is refused, never cut: the caller splits it into chunks.
TEST(TerminalTunnelPackets, DataEncodersRefuseMoreThanOneChunk) {
  std::vector<std::uint8_t> out(40000, 0xAA);
  const std::vector<std::uint8_t> big(40000, 'x');
  EXPECT_EQ(error_text(encode_term_data(1, 0, big, out)),
            "invalid TRP wire packet: terminal data of 40000 bytes exceeds the 32 KiB chunk limit");
  EXPECT_EQ(error_text(encode_tunnel_data(1, big, out)),
            "invalid TRP wire packet: tcp tunnel data of 40000 bytes exceeds the 32 KiB chunk limit");
  EXPECT_EQ(out[0], 0xAA);

  const std::span<const std::uint8_t> chunk(big.data(), kMaxDataChunk);
  EXPECT_EQ(encode_term_data(1, 0, chunk, out).value(), 32779u);
  EXPECT_EQ(encode_tunnel_data(1, chunk, out).value(), 32773u);
  EXPECT_EQ(encode_term_data(1, 0, {}, out).value(), 11u);
  EXPECT_TRUE(decode_term_data(std::span(out).first(11))->data.empty());

  std::vector<std::uint8_t> small(13);
  EXPECT_FALSE(encode_term_data(1, 0, std::span(big).first(3), small));
}

TEST(TerminalTunnelPackets, BuiltDataPacketsMatchTheEncoderAndCarryOneChunkAtMost) {
  // Data of distinct bytes, so that a packet holding the wrong slice shows.
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  struct Case {
    std::uint32_t stream_id;
    std::size_t size;
    std::size_t carried;
  };
  const Case cases[] = {
      {0xA1B2C3D4, 0, 0},                             // empty: the header alone
      {7, 1, 1},                                      // one byte
      {7, kMaxDataChunk - 1, kMaxDataChunk - 1},      // just under a chunk
      {0xFFFFFFFF, kMaxDataChunk, kMaxDataChunk},     // exactly one chunk
      {3, kMaxDataChunk + 1, kMaxDataChunk},          // longer: the first chunk only
      {3, data.size(), kMaxDataChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stream " << c.stream_id << ", " << c.size << " bytes");
    const auto packet = tunnel_data_packet(c.stream_id, std::span(data).first(c.size));
    std::vector<std::uint8_t> expected(TunnelData::kHeaderSize + c.carried);
    ASSERT_EQ(encode_tunnel_data(c.stream_id, std::span(data).first(c.carried), expected).value(), expected.size());
    EXPECT_EQ(packet, expected);
    const auto decoded = decode_tunnel_data(packet).value();
    EXPECT_EQ(decoded.stream_id, c.stream_id);
    EXPECT_TRUE(std::equal(decoded.data.begin(), decoded.data.end(), data.begin(), data.begin() + c.carried));
  }
}

TEST(TerminalTunnelPackets, SignalNames) {
  const struct {
    const char* name;
    std::optional<TermSignalCode> code;
  } cases[] = {
      {"INT", TermSignalCode::Sigint},       {" sigint \t", TermSignalCode::Sigint},
      {"Ctrl_C", TermSignalCode::Sigint},    {"term", TermSignalCode::Sigterm},
      {"SIGKILL", TermSignalCode::Sigkill},  {"TSTP", TermSignalCode::Sigtstp},
      {"sigtstp", TermSignalCode::Sigtstp},  {"ctrl_z", TermSignalCode::Sigtstp},
      {"hup", TermSignalCode::Sighup},       {"\xE3\x80\x80HUP", TermSignalCode::Sighup},
      {"", std::nullopt},                    {"SIGQUIT", std::nullopt},
      {"SIG_INT", std::nullopt},             {"ctrl-c", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term_signal_code_from_name(c.name), c.code);
  }
  EXPECT_EQ(term_signal_number(TermSignalCode::Sigtstp), SIGTSTP);
}

TEST(TerminalTunnelPackets, CreditAndFlowControlRules) {
  EXPECT_EQ(TunnelAckPacket::window_after_credit(1000, 0xFFFFFFFF), 2097152u);
  EXPECT_EQ(TunnelAckPacket::window_after_credit(1000, 0), 1000u);
  EXPECT_EQ(TunnelAckPacket::window_after_credit(1000, 24), 1024u);

  TermFlowState flow{.acked_offset = 500, .window = 1000};
  EXPECT_FALSE(flow.apply({.term_num = 1, .acked_offset = 400, .window = 16383}));
  EXPECT_EQ(flow, (TermFlowState{500, 1000}));
  EXPECT_TRUE(flow.apply({.term_num = 1, .acked_offset = 600, .window = 16384}));
  EXPECT_EQ(flow, (TermFlowState{600, 16384}));
}

}  // namespace
}  // namespace tavo::proto::wire

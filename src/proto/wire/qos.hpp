#pragma once
// The host's report on its video pipeline (type 0x12, 12 bytes).

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/wire/packet.hpp"

namespace tavo::proto::wire {

struct QosPipelineTelemetry {
  static constexpr std::size_t kSize = 12;
  static constexpr std::uint8_t kFlagFecActive = 0x01;  // set exactly when fec_group >= 2
  static constexpr std::uint8_t kFlagDegraded = 0x02;
  static constexpr std::uint8_t kFlagStill = 0x04;

  std::uint8_t flags = 0;
  std::uint8_t quality_tier = 0;
  std::uint8_t fec_group = 0;      // 0 when no forward error correction
  std::uint16_t capture_time = 0;  // units of 0.1 ms
  std::uint16_t encode_time = 0;   // units of 0.1 ms
  std::uint16_t pacer_time = 0;    // units of 0.1 ms
  std::uint16_t backlog_kib = 0;   // KiB in flight, rounded up

  static std::array<std::uint8_t, kSize> encode(const QosPipelineTelemetry& telemetry);
  static WireResult<QosPipelineTelemetry> decode(Bytes packet);

  friend bool operator==(const QosPipelineTelemetry&, const QosPipelineTelemetry&) = default;
};

}  // namespace tavo::proto::wire

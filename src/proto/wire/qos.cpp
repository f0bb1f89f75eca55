#include "proto/wire/qos.hpp"

#include "proto/wire/le.hpp"

namespace tavo::proto::wire {

std::array<std::uint8_t, QosPipelineTelemetry::kSize> QosPipelineTelemetry::encode(
    const QosPipelineTelemetry& t) {
  std::array<std::uint8_t, kSize> b{};
  b[0] = type_byte(PacketType::QosTelemetry);
  b[1] = t.flags;
  b[2] = t.quality_tier;
  b[3] = t.fec_group;
  le::put16(&b[4], t.capture_time);
  le::put16(&b[6], t.encode_time);
  le::put16(&b[8], t.pacer_time);
  le::put16(&b[10], t.backlog_kib);
  return b;
}

WireResult<QosPipelineTelemetry> QosPipelineTelemetry::decode(Bytes p) {
  if (!has_type(p, kSize, PacketType::QosTelemetry)) {
    return wire_error("invalid QoS pipeline telemetry packet");
  }
  QosPipelineTelemetry t;
  t.flags = p[1];
  t.quality_tier = p[2];
  t.fec_group = p[3];
  t.capture_time = le::u16(&p[4]);
  t.encode_time = le::u16(&p[6]);
  t.pacer_time = le::u16(&p[8]);
  t.backlog_kib = le::u16(&p[10]);
  return t;
}

}  // namespace tavo::proto::wire

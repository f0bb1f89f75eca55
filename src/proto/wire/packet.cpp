#include "proto/wire/packet.hpp"

#include <cstring>
#include <string_view>

namespace tavo::proto::wire {

std::string with_number(std::string_view prefix, std::uint64_t value) {
  std::string s(prefix);
  s += std::to_string(value);
  return s;
}

std::unexpected<TrpError> buffer_too_small(std::size_t needed, std::size_t available) {
  return wire_error("output buffer of " + std::to_string(available) +
                    " bytes is too small for a packet of " + std::to_string(needed) + " bytes");
}

WireResult<std::size_t> write_data_packet(Bytes header, Bytes data, MutableBytes out,
                                          std::string_view what) {
  if (data.size() > kMaxDataChunk) {
    return wire_error(with_number(std::string(what) + " of ", data.size())
                          .append(" bytes exceeds the 32 KiB chunk limit"));
  }
  const std::size_t size = header.size() + data.size();
  if (out.size() < size) return buffer_too_small(size, out.size());
  std::memcpy(out.data(), header.data(), header.size());
  if (!data.empty()) std::memcpy(out.data() + header.size(), data.data(), data.size());
  return size;
}

}  // namespace tavo::proto::wire

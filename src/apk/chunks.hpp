#pragma once
// Android's compiled resource formats (binary XML, the resource table) are sequences of
// chunks: type u16, header size u16, size u32, little-endian. The walk stops at the
// first chunk that cannot be whole.

#include <cstddef>
#include <cstdint>

#include "apk/bytes.hpp"

namespace tavo::apk {

struct Chunk {
  std::size_t offset = 0;       // from the start of the data
  std::uint16_t type = 0;
  std::uint32_t header_size = 0;  // 8 when the declared header would end past the data
  std::uint32_t size = 0;
  std::size_t end() const { return offset + size; }
};

/// Calls `fn(chunk)` for each chunk that lies whole between `begin` and `end` (<= data
/// size), in order. The walk stops when fewer than 8 bytes remain for a header, when a
/// chunk is smaller than 8 bytes or runs past `end`, or when `fn` returns false.
template <class Fn>
void walk_chunks(ByteView data, std::size_t begin, std::size_t end, Fn&& fn) {
  std::size_t off = begin;
  while (off <= end && end - off >= 8) {
    Chunk c;
    c.offset = off;
    c.type = le16(data.data() + off);
    c.header_size = le16(data.data() + off + 2);
    c.size = le32(data.data() + off + 4);
    if (c.size < 8 || c.size > end - off) return;
    if (c.header_size > data.size() - off) c.header_size = 8;
    if (!fn(c)) return;
    off += c.size;
  }
}

/// The data range of a file of compiled chunks whose outer header has type `type`:
/// chunks run from the outer header size to min(declared size, data size). Nothing when
/// the data is too short or of another type.
struct ChunkFile {
  std::size_t begin = 0;
  std::size_t end = 0;
};
inline bool open_chunk_file(ByteView data, std::uint16_t type, std::size_t min_size,
                            ChunkFile& out) {
  if (data.size() < min_size || le16(data.data()) != type) return false;
  out.begin = le16_or0(data, 2);
  out.end = std::min<std::size_t>(le32_or0(data, 4), data.size());
  return true;
}

}  // namespace tavo::apk

/*
 * Assembles packages in memory as byte vectors that grow by appending, and moves bytes and text
 * between tests, disk and external programs. Multi-byte fields go through the little-endian
 * writers, and a chunk whose length is known only at its end gets a zero placeholder that is
 * patched afterwards. The three builders collect entries, nodes or type chunks through chained
 * calls; their const build() turns the collected list into bytes and leaves the builder unchanged.
 * The binary XML and resource table builders refer to strings by pool index, so their string list
 * must be complete before string_pool_chunk serialises it.
 */
#pragma once
// Builders of small package fixtures (ZIP archives, binary XML, resource tables) and
// the helpers that run the real peers (aapt, python3, sha256sum) on them.

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/peer_program.hpp"
#include "support/temp_dir.hpp"

namespace tavo::apk::apk_test {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminating zero, so the result has exactly s.size() bytes and
// embedded zeros survive.
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Files and peers ------------------------------------------------------------------

using TempDir = ::tavo::test::TempDir;

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> data) {
  // An output stream does not create missing directories, so the parents are made first; existing
  // ones are no error.
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps newline bytes untouched, and trunc replaces an earlier file of the same name
  // instead of leaving its tail.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  write_file(p, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// A file that cannot be opened gives an empty vector, because the iterator of an unopened stream
// equals the end iterator at once. A caller that must tell a missing file from an empty one has to
// check beforehand.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

/// Runs a peer program to its end (at most 60 s): its standard output; a test failure
/// when it cannot run or exits with an error.
inline std::string run_peer(std::vector<std::string> argv) {
  // The name is copied before argv is moved into the call, since the failure messages still need
  // it.
  const std::string what = argv.empty() ? "" : argv[0];
  auto r = ::tavo::test::run_program(std::move(argv), std::chrono::seconds(60));
  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and the
  // caller carries on with an empty string.
  EXPECT_TRUE(r.has_value()) << what << " did not finish";
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << what << " failed: " << r->out;
  return r->out;
}

// An installed system file, not a generated fixture: FrameworkRes::SetUp checks that it exists
// before opening it.
inline constexpr std::string_view kFrameworkRes =
    "/usr/share/android-framework-res/framework-res.apk";

// ---- Small images ---------------------------------------------------------------------

/// A valid RGB PNG of w x h pixels of one colour.
inline Bytes tiny_png(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                      std::uint8_t b) {
  Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Each PNG row begins with a filter byte, and 0 leaves its pixels unfiltered. An image of 2 x
    // 3 pixels therefore gives 3 * (1 + 2 * 3) = 21 raw bytes.
    raw.push_back(0);
    for (std::uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {r, g, b});
  }
  // zlen goes into compress() as the capacity of the buffer and comes out as the length really
  // used, hence the resize afterwards.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zlen);
  compress(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(zlen);
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // PNG integers are big-endian, the reverse of put32 below: 258 is written as 00 00 01 02.
  auto be32 = [&](Bytes& v, std::uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  auto chunk = [&](std::string_view type, const Bytes& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers the chunk type and its data but not the length, so those two are joined
    // before crc32 runs.
    Bytes td(type.begin(), type.end());
    td.insert(td.end(), data.begin(), data.end());
    out.insert(out.end(), td.begin(), td.end());
    be32(out, static_cast<std::uint32_t>(crc32(0, td.data(), static_cast<uInt>(td.size()))));
  };
  Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Bit depth 8 and colour type 2 (RGB) must agree with the three bytes pushed per pixel above;
  // the zeros select the standard compression and filter methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

// ---- Little-endian writing ------------------------------------------------------------

inline void put16(Bytes& b, std::uint32_t v) {
  // Only the low 16 bits of v are kept, without a check: 0x12345 is written as 45 23.
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  // The low half goes first, so 0x04034b50 is written as 50 4b 03 04.
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  // A byte is promoted to a signed int, so the top one is widened to unsigned first; otherwise a
  // value from 0x80 up would be shifted into the sign bit. The caller must ensure that at + 4 does
  // not exceed b.size().
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
// Overwrites bytes that already exist; the vector does not grow, so at + 2 must lie within it.
inline void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Fills in size fields after the fact: the builders write zero first and call this once the chunk
// is complete.
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, v & 0xFFFF);
  set16(b, at + 2, v >> 16);
}

// ---- ZIP ------------------------------------------------------------------------------

inline Bytes raw_deflate(std::span<const std::uint8_t> data, int level = 6) {
  // Produces a bare deflate stream with no zlib or gzip wrapper, which is the form ZIP method 8
  // stores.
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  // The arguments are evaluated before resize runs, so the compressor sees the whole buffer; its
  // returned length then trims the unused end.
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Byte positions counted from the start of the archive, with local_offsets in the order the
// entries were added, so that a test can locate a record and alter it.
struct ZipLayout {
  std::vector<std::size_t> local_offsets;
  std::size_t cd_offset = 0;
  std::size_t eocd_offset = 0;
};

/// A ZIP archive written entry by entry; fields can be given wrong on purpose.
class ZipBuilder {
 public:
  // The overrides work independently. With three bytes of data and declared_size 5, both headers
  // claim 5 while the checksum and the payload still come from the three bytes.
  struct Entry {
    std::string name;
    Bytes data;                  // the uncompressed bytes
    bool deflate = false;
    std::optional<std::uint16_t> method;           // written instead of 0/8
    std::optional<std::uint32_t> declared_size;    // written instead of the true size
    std::optional<Bytes> payload;                  // written instead of the (compressed) data
  };

  // The data is copied into the entry, so the span need not outlive the call.
  ZipBuilder& add(std::string name, std::span<const std::uint8_t> data, bool deflate = false) {
    entries_.push_back({std::move(name), Bytes(data.begin(), data.end()), deflate});
    return *this;
  }
  ZipBuilder& add(std::string name, std::string_view text, bool deflate = false) {
    // The temporary vector from bytes_of lives until the inner add has copied it.
    return add(std::move(name), bytes_of(text), deflate);
  }
  ZipBuilder& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }

  // One loop writes each local header with its payload to out and the matching directory record to
  // cd; the directory and the end record follow once all offsets are known. Without entries the
  // result is just the 22-byte end record and the comment, and both layout offsets are 0.
  Bytes build(std::string_view comment = {}, ZipLayout* layout = nullptr) const {
    Bytes out, cd;
    ZipLayout lay;
    for (const Entry& e : entries_) {
      // A given payload wins and is stored as it is, even when deflate is set; the method field
      // then still says 8 unless it is overridden too.
      const Bytes payload = e.payload ? *e.payload : e.deflate ? raw_deflate(e.data) : e.data;
      const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
      // ZIP checksums describe the uncompressed bytes. A replaced payload thus matches only if it
      // expands to e.data.
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
      const std::uint32_t usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
      const std::size_t offset = out.size();
      lay.local_offsets.push_back(offset);
      // The fixed part of a local header takes 30 bytes. A stored entry "a" with three bytes at
      // offset 0 has its payload at 31, and the next entry starts at 34.
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, 0);
      put16(out, method);
      put32(out, 0);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(payload.size()));
      put32(out, usize);
      put16(out, static_cast<std::uint32_t>(e.name.size()));
      put16(out, 0);
      out.insert(out.end(), e.name.begin(), e.name.end());
      out.insert(out.end(), payload.begin(), payload.end());

      // Repeats the method, checksum, sizes and name of the local header, so an overridden field
      // is equally wrong in both places and a reader comparing the two finds no difference.
      put32(cd, 0x02014b50);
      put16(cd, 20);
      put16(cd, 20);
      put16(cd, 0);
      put16(cd, method);
      put32(cd, 0);
      put32(cd, crc);
      put32(cd, static_cast<std::uint32_t>(payload.size()));
      put32(cd, usize);
      put16(cd, static_cast<std::uint32_t>(e.name.size()));
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put16(cd, 0);
      put32(cd, 0);
      // Links the directory record to its local header, using the position taken before that
      // header was written.
      put32(cd, static_cast<std::uint32_t>(offset));
      cd.insert(cd.end(), e.name.begin(), e.name.end());
    }
    // Taken before the directory is appended, and eocd_offset after it, so their difference is the
    // directory size.
    lay.cd_offset = out.size();
    out.insert(out.end(), cd.begin(), cd.end());
    lay.eocd_offset = out.size();
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Counts are 16 bits wide and sizes and offsets 32 bits; no ZIP64 records are written, so
    // fixtures must stay within those limits.
    put16(out, static_cast<std::uint32_t>(entries_.size()));
    put16(out, static_cast<std::uint32_t>(entries_.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, static_cast<std::uint32_t>(lay.cd_offset));
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
    if (layout) *layout = lay;
    return out;
  }

 private:
  // Addition order is archive order, and duplicate names stay separate entries.
  std::vector<Entry> entries_;
};

// ---- String pools, binary XML, resource tables ---------------------------------------

/// A string pool chunk: UTF-16 (as aapt writes manifests) or UTF-8.
inline Bytes string_pool_chunk(const std::vector<std::string>& strings, bool utf8) {
  Bytes data;
  std::vector<std::uint32_t> offsets;
  for (const std::string& s : strings) {
    // Offsets count from the start of the string data, not of the chunk. In UTF-16 "ab" takes 2 +
    // 4 + 2 = 8 bytes, so the next string is at 8; in UTF-8 it takes 1 + 1 + 2 + 1 = 5.
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    if (utf8) {
      // Lengths below 128 only: the fixtures are small.
      data.push_back(static_cast<std::uint8_t>(s.size()));
      data.push_back(static_cast<std::uint8_t>(s.size()));
      data.insert(data.end(), s.begin(), s.end());
      data.push_back(0);
    } else {
      std::u16string u;
      for (std::size_t i = 0; i < s.size();) {
        // The lead byte tells the sequence length and gives the top bits; each following byte adds
        // six. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9. The input must be
        // well-formed UTF-8, since the following bytes are not checked.
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t n = 1;
        if (c >= 0xF0) { cp = c & 0x07; n = 4; }
        else if (c >= 0xE0) { cp = c & 0x0F; n = 3; }
        else if (c >= 0xC0) { cp = c & 0x1F; n = 2; }
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        // Code points beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, which gives
        // D83D and DE00.
        if (cp >= 0x10000) {
          u.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          u.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
          u.push_back(static_cast<char16_t>(cp));
        }
      }
      // The length counts UTF-16 units, so a surrogate pair counts as two and the final zero is
      // left out.
      put16(data, static_cast<std::uint32_t>(u.size()));
      for (const char16_t c : u) put16(data, c);
      put16(data, 0);
    }
  }
  while (data.size() % 4) data.push_back(0);
  Bytes chunk;
  const std::uint32_t header = 28;
  put16(chunk, 0x0001);
  put16(chunk, header);
  // Includes the padding of the string data, so the chunk after the pool starts on a four-byte
  // boundary.
  put32(chunk, static_cast<std::uint32_t>(header + 4 * strings.size() + data.size()));
  put32(chunk, static_cast<std::uint32_t>(strings.size()));
  put32(chunk, 0);
  put32(chunk, utf8 ? 0x100 : 0);
  // The string data follows the offset table: with two strings it starts at 28 + 8 = 36.
  put32(chunk, static_cast<std::uint32_t>(header + 4 * strings.size()));
  put32(chunk, 0);
  for (const std::uint32_t o : offsets) put32(chunk, o);
  chunk.insert(chunk.end(), data.begin(), data.end());
  return chunk;
}

/// One attribute of a binary XML element.
struct XAttr {
  std::string name;
  std::uint32_t id = 0;      // resource id of the name (0: none)
  std::uint8_t type = 0x03;  // 0x01 ref, 0x03 string, 0x10 int, 0x12 bool
  // Ignored for type 0x03, where AxmlBuilder writes the pool index of text instead.
  std::uint32_t data = 0;
  std::string text;          // the string of a string value
};
inline XAttr a_str(std::string name, std::uint32_t id, std::string v) {
  return {std::move(name), id, 0x03, 0, std::move(v)};
}
inline XAttr a_int(std::string name, std::uint32_t id, std::uint32_t v) {
  return {std::move(name), id, 0x10, v, {}};
}
inline XAttr a_ref(std::string name, std::uint32_t id, std::uint32_t v) {
  return {std::move(name), id, 0x01, v, {}};
}
inline XAttr a_bool(std::string name, std::uint32_t id, bool v) {
  // True is stored with all bits set, not as 1.
  return {std::move(name), id, 0x12, v ? 0xFFFFFFFFu : 0u, {}};
}

/// A binary XML document: elements with attributes, laid out as aapt does (attribute
/// names with resource ids first in the pool, matched by the resource map).
class AxmlBuilder {
 public:
  AxmlBuilder& start(std::string name, std::vector<XAttr> attrs = {}) {
    nodes_.push_back({true, std::move(name), std::move(attrs)});
    return *this;
  }
  AxmlBuilder& end() {
    // The node carries no name, because build() takes it from the innermost open element. Each
    // end() therefore needs an earlier start() that is still open.
    nodes_.push_back({false, {}, {}});
    return *this;
  }
  /// A whole element without children.
  AxmlBuilder& leaf(std::string name, std::vector<XAttr> attrs = {}) {
    return start(std::move(name), std::move(attrs)).end();
  }

  // Works in two passes. The first gives the names with resource ids the lowest pool indexes; the
  // second writes the nodes and adds the remaining strings as it meets them. The pool is
  // serialised only after that, although it precedes the nodes in the output.
  Bytes build(bool utf8 = false) const {
    std::vector<std::string> strings;
    std::vector<std::uint32_t> ids;
    // Keyed by name and id together, so one name used with two ids gets two pool slots, each with
    // its own place in the resource map.
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> named;
    std::map<std::string, std::uint32_t> plain;
    for (const Node& n : nodes_) {
      for (const XAttr& a : n.attrs) {
        if (a.id == 0 || named.contains({a.name, a.id})) continue;
        // strings and ids grow in step here, which keeps ids[i] the resource id of pool string i.
        named[{a.name, a.id}] = static_cast<std::uint32_t>(strings.size());
        strings.push_back(a.name);
        ids.push_back(a.id);
      }
    }
    // Searches plain strings only: an element or value spelled like an attribute name with an id
    // gets its own slot. It must not run before the first pass is over, or the pool and the
    // resource map would no longer line up.
    auto intern = [&](const std::string& s) {
      if (auto it = plain.find(s); it != plain.end()) return it->second;
      const auto i = static_cast<std::uint32_t>(strings.size());
      strings.push_back(s);
      plain[s] = i;
      return i;
    };
    Bytes body;
    std::vector<std::string> open;
    for (const Node& n : nodes_) {
      if (!n.is_start) {
        put16(body, 0x0103);
        put16(body, 16);
        put32(body, 24);
        put32(body, 0);
        put32(body, 0xFFFFFFFF);
        put32(body, 0xFFFFFFFF);
        put32(body, intern(open.back()));
        open.pop_back();
        continue;
      }
      open.push_back(n.name);
      put16(body, 0x0102);
      put16(body, 16);
      // The fixed part has 36 bytes and each attribute 20 (4 + 4 + 4 + 2 + 1 + 1 + 4), so an
      // element with two attributes takes 76.
      put32(body, static_cast<std::uint32_t>(36 + 20 * n.attrs.size()));
      put32(body, 0);
      put32(body, 0xFFFFFFFF);
      put32(body, 0xFFFFFFFF);
      put32(body, intern(n.name));
      put16(body, 20);
      put16(body, 20);
      put16(body, static_cast<std::uint32_t>(n.attrs.size()));
      put16(body, 0);
      put16(body, 0);
      put16(body, 0);
      for (const XAttr& a : n.attrs) {
        const std::uint32_t name = a.id ? named[{a.name, a.id}] : intern(a.name);
        const bool is_string = a.type == 0x03;
        // A string's pool index is written twice, as the raw value and as the typed data; other
        // types have no raw string and put a.data in the second place.
        const std::uint32_t value = is_string ? intern(a.text) : 0xFFFFFFFF;
        put32(body, 0xFFFFFFFF);
        put32(body, name);
        put32(body, value);
        put16(body, 8);
        body.push_back(0);
        body.push_back(a.type);
        put32(body, is_string ? value : a.data);
      }
    }
    Bytes out;
    put16(out, 0x0003);
    put16(out, 8);
    put32(out, 0);
    const Bytes pool = string_pool_chunk(strings, utf8);
    out.insert(out.end(), pool.begin(), pool.end());
    // Written even when no attribute has an id; it is then a bare 8-byte chunk.
    put16(out, 0x0180);
    put16(out, 8);
    put32(out, static_cast<std::uint32_t>(8 + 4 * ids.size()));
    for (const std::uint32_t id : ids) put32(out, id);
    out.insert(out.end(), body.begin(), body.end());
    set32(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
  }

 private:
  struct Node {
    bool is_start;
    std::string name;
    std::vector<XAttr> attrs;
  };
  std::vector<Node> nodes_;
};

/// A value of a resource table entry: a string of the global pool or a reference.
struct RValue {
  // When set, ArscBuilder writes the pool index of this string and ignores ref.
  std::optional<std::string> str;
  std::uint32_t ref = 0;
};
inline RValue r_str(std::string s) { return {std::move(s), 0}; }
inline RValue r_ref(std::uint32_t id) { return {std::nullopt, id}; }

/// A resource table with one package and type chunks given entry by entry.
class ArscBuilder {
 public:
  // The package id is the top byte of a resource id, followed by the type and the entry number:
  // 0x7f010002 is entry 2 of type 1 in package 0x7f.
  explicit ArscBuilder(std::uint8_t package_id = 0x7f) : package_id_(package_id) {}

  /// A type chunk: `language` two bytes (0,0 for none), `density` 0 for unspecified.
  ArscBuilder& type(std::uint8_t type_id, std::array<std::uint8_t, 2> language,
                    std::uint16_t density, std::vector<std::optional<RValue>> entries) {
    // The position in entries is the entry number, so a missing resource needs an empty optional
    // to hold its place.
    types_.push_back({type_id, language, density, std::move(entries)});
    return *this;
  }
  static std::array<std::uint8_t, 2> lang(std::string_view two) {
    if (two.empty()) return {0, 0};
    // Reads exactly two characters, so a non-empty argument must have at least two.
    return {static_cast<std::uint8_t>(two[0]), static_cast<std::uint8_t>(two[1])};
  }

  Bytes build() const {
    std::vector<std::string> strings;
    std::map<std::string, std::uint32_t> index;
    for (const auto& t : types_) {
      for (const auto& e : t.entries) {
        // Equal strings share one pool index, and every string is registered here so that the
        // later index.at() finds it.
        if (e && e->str && !index.contains(*e->str)) {
          index[*e->str] = static_cast<std::uint32_t>(strings.size());
          strings.push_back(*e->str);
        }
      }
    }
    Bytes package;
    put16(package, 0x0200);
    put16(package, 288);
    put32(package, 0);
    put32(package, package_id_);
    package.resize(288, 0);
    for (const auto& t : types_) {
      Bytes chunk;
      const std::uint32_t header = 36;  // 20 + a 16-byte configuration
      const auto count = static_cast<std::uint32_t>(t.entries.size());
      put16(chunk, 0x0201);
      put16(chunk, header);
      put32(chunk, 0);
      chunk.push_back(t.type_id);
      chunk.insert(chunk.end(), {0, 0, 0});
      put32(chunk, count);
      put32(chunk, header + 4 * count);
      // The configuration size counts its own four bytes: 4 + 4 + 2 + 2 + 2 + 2 = 16.
      put32(chunk, 16);
      put32(chunk, 0);
      chunk.push_back(t.language[0]);
      chunk.push_back(t.language[1]);
      put16(chunk, 0);
      put16(chunk, 0);
      put16(chunk, t.density);
      Bytes entries;
      for (const auto& e : t.entries) {
        if (!e) {
          // An absent entry takes an offset slot but no entry data. In {none, x}, x remains entry
          // 1 although its data is at offset 0.
          put32(chunk, 0xFFFFFFFF);
          continue;
        }
        // Relative to the first entry's data. Each present entry takes 16 bytes, so the second
        // present one is at 16.
        put32(chunk, static_cast<std::uint32_t>(entries.size()));
        put16(entries, 8);
        put16(entries, 0);
        put32(entries, 0);
        put16(entries, 8);
        entries.push_back(0);
        entries.push_back(e->str ? 0x03 : 0x01);
        put32(entries, e->str ? index.at(*e->str) : e->ref);
      }
      chunk.insert(chunk.end(), entries.begin(), entries.end());
      // Patched while the chunk is still a buffer of its own, where its size field is at offset 4.
      set32(chunk, 4, static_cast<std::uint32_t>(chunk.size()));
      package.insert(package.end(), chunk.begin(), chunk.end());
    }
    set32(package, 4, static_cast<std::uint32_t>(package.size()));
    Bytes out;
    put16(out, 0x0002);
    put16(out, 12);
    put32(out, 0);
    put32(out, 1);
    // The pool is UTF-8, so each string must stay below 128 bytes.
    const Bytes pool = string_pool_chunk(strings, true);
    out.insert(out.end(), pool.begin(), pool.end());
    out.insert(out.end(), package.begin(), package.end());
    set32(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
  }

 private:
  struct Type {
    std::uint8_t type_id;
    std::array<std::uint8_t, 2> language;
    std::uint16_t density;
    std::vector<std::optional<RValue>> entries;
  };
  std::uint8_t package_id_;
  std::vector<Type> types_;
};

}  // namespace tavo::apk::apk_test

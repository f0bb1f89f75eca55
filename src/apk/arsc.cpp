/*
 * Indexes a compiled resource table and answers lookups of strings, icons and labels from it.
 * Parsing records just where the type chunks lie and which string pool was current at each. A
 * lookup splits the resource id into a type key and an entry number, visits the recorded chunks in
 * table order and hands their values to a callback. The three resolvers score or collect those
 * values and follow references for a bounded number of rounds. The index reads the caller's bytes
 * at lookup time, so they must stay in place and unchanged.
 */
#include "apk/arsc.hpp"

#include "apk/chunks.hpp"
#include "base/utf8.hpp"

namespace tavo::apk {
namespace {

constexpr std::uint16_t kTableType = 0x0002;
constexpr std::uint16_t kStringPoolChunk = 0x0001;
constexpr std::uint16_t kPackageChunk = 0x0200;
constexpr std::uint16_t kTypeChunk = 0x0201;
// Smaller packages are skipped, which also keeps the read of the id at byte 8 inside the chunk.
constexpr std::uint32_t kMinPackageSize = 284;
// `visit_type_chunk` reads the fixed fields up to byte 19 without a check of its own and relies on
// this minimum.
constexpr std::uint32_t kMinTypeHeader = 20;
constexpr std::uint32_t kMinTypeSize = 24;
// Bounds the scan of a sparse chunk, whose count comes from the file. Dense lookups don't feel it,
// as an entry number has 16 bits.
constexpr std::uint32_t kMaxEntriesPerType = 200'000;

constexpr std::uint8_t kSparseFlag = 0x01;
constexpr std::uint8_t kOffset16Flag = 0x02;
constexpr std::uint16_t kComplexEntry = 0x0001;
constexpr std::uint16_t kCompactEntry = 0x0008;
constexpr std::uint8_t kValueReference = 0x01;
constexpr std::uint8_t kValueString = 0x03;

// Each round looks up one id, so a cycle such as A to B to A ends without a result after six
// lookups.
constexpr int kStringRounds = 6;
constexpr int kLabelRounds = 4;

std::string config_language(std::uint8_t b0, std::uint8_t b1) {
  if (b0 == 0 && b1 == 0) return {};
  // The high bit marks three letters packed in five bits each, the first in the low bits of `b1`.
  // For example 0xAD 0x05 gives 5, 8 and 11, which is "fil".
  if (b0 & 0x80) {
    return {static_cast<char>('a' + (b1 & 0x1F)),
            static_cast<char>('a' + (((b0 & 0x03) << 3) | (b1 >> 5))),
            static_cast<char>('a' + ((b0 >> 2) & 0x1F))};
  }
  auto letter = [](std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Anything but two letters counts as no language, so such a value competes as a default one.
  if (!letter(b0) || !letter(b1)) return {};
  return ascii_lower(std::string{static_cast<char>(b0), static_cast<char>(b1)});
}

std::uint32_t density_score(std::uint16_t density) {
  switch (density) {
    case 0: return 160;
    case 0xFFFE: return 220;
    case 0xFFFF: return 0;
    // The cap keeps density below language in `resolve_string`: "zh" at 1000 scores 3000, no more
    // than "en" at density 0.
    default: return std::min<std::uint32_t>(density, 1000);
  }
}

// Both separators work: "zh-CN" gives "zh" and "en_US" gives "en". Without one the whole text is
// the key.
std::string language_key(std::string_view locale) {
  const std::size_t cut = locale.find_first_of("_-");
  return ascii_lower(locale.substr(0, cut));
}


}  // namespace

ApkResult<ArscIndex> ArscIndex::parse(ByteView data) {
  ArscIndex index;
  index.data_ = data;
  ChunkFile file;
  if (!open_chunk_file(data, kTableType, 12, file)) return index;
  // -1 means no pool has been read yet. Type chunks met in that state keep it, and their string
  // values are dropped later.
  std::int32_t current_pool = -1;
  bool current_pool_used = false;
  walk_chunks(data, file.begin, file.end, [&](const Chunk& c) {
    if (c.type == kStringPoolChunk) {
      // A pool that fails to parse is passed over, and the one before it stays current.
      if (auto pool = StringPool::parse(data, c.offset)) {
        // A pool that no type chunk refers to is replaced in place.
        if (current_pool >= 0 && !current_pool_used) {
          index.pools_[static_cast<std::size_t>(current_pool)] = std::move(*pool);
        } else {
          // A pool in use keeps its slot, because the type chunks store its index.
          index.pools_.push_back(std::move(*pool));
          current_pool = static_cast<std::int32_t>(index.pools_.size() - 1);
        }
        current_pool_used = false;
      }
    } else if (c.type == kPackageChunk && c.size >= kMinPackageSize) {
      const std::uint8_t package_id = data[c.offset + 8];
      // Only type chunks are taken here. Pools nested in the package are ignored, since string
      // values index the table's own pool. The clamp turns an oversized header into an empty walk.
      walk_chunks(data, std::min<std::size_t>(c.offset + c.header_size, c.end()), c.end(),
                  [&](const Chunk& t) {
                    if (t.type == kTypeChunk && t.header_size >= kMinTypeHeader &&
                        t.size >= kMinTypeSize) {
                      const std::uint8_t type_id = data[t.offset + 8];
                      // Package 0x7F and type 0x02 give the key 0x7F02, the upper half of ids such
                      // as 0x7F020005.
                      index.types_[static_cast<std::uint16_t>(package_id << 8 | type_id)].push_back(
                          {t.offset, t.size, t.header_size, current_pool});
                      current_pool_used = true;
                    }
                    return true;
                  });
    }
    return true;
  });
  return index;
}

void ArscIndex::visit_type_chunk(const TypeChunk& t, std::uint16_t entry,
                                 const std::function<void(const CandidateValue&)>& fn) const {
  const std::uint8_t* p = data_.data() + t.offset;
  const std::size_t chunk_end = t.offset + t.size;
  const std::uint8_t flags = p[9];
  const std::uint32_t count = std::min(le32(p + 12), kMaxEntriesPerType);
  // Computed in 64 bits, so an offset near 4 GiB from the file can't wrap back into the chunk.
  const std::uint64_t entries_start = std::uint64_t{t.offset} + le32(p + 16);
  const std::size_t table = t.offset + t.header_size;

  CandidateValue cand;
  // The configuration starts at byte 20 with its own size. Language and density are read only if
  // both that size and the header reach past them; otherwise the value counts as having no
  // language and density 160.
  const std::uint32_t config_size = t.header_size >= 24 ? le32(p + 20) : 0;
  if (config_size >= 12 && t.header_size >= 32) cand.locale = config_language(p[28], p[29]);
  cand.density = (config_size >= 16 && t.header_size >= 36) ? density_score(le16(p + 34)) : 160;

  const bool sparse = flags & kSparseFlag;
  // Sparse wins when both flags are set, as its items are always four bytes: entry number, then
  // offset.
  const bool offset16 = !sparse && (flags & kOffset16Flag);
  const std::size_t item_size = offset16 ? 2 : 4;
  // An item must end before the entries and inside the chunk.
  const std::uint64_t items_end = std::min<std::uint64_t>(entries_start, chunk_end);
  auto item_at = [&](std::uint32_t e) -> const std::uint8_t* {
    const std::uint64_t at = table + std::uint64_t{e} * item_size;
    return at + item_size <= items_end ? data_.data() + at : nullptr;
  };

  // Reads the entry `offset` bytes after the start of the entries and reports its value. An entry
  // that leaves the chunk, or holds neither string nor reference, is dropped silently.
  auto emit = [&](std::uint64_t offset) {
    const std::uint64_t at = entries_start + offset;
    if (at + 8 > chunk_end) return;
    const std::uint8_t* ent = data_.data() + at;
    const std::uint16_t size = le16(ent);
    const std::uint16_t eflags = le16(ent + 2);
    // A complex entry holds a map of values instead of a single one.
    if (eflags & kComplexEntry) return;
    std::uint8_t type = 0;
    std::uint32_t value = 0;
    // A compact entry carries its type in the upper byte of the flags and its data right behind. A
    // full one puts the value after `size` bytes: with size 8, the type is at byte 11 and the data
    // at byte 12.
    if (eflags & kCompactEntry) {
      type = ent[3];
      value = le32(ent + 4);
    } else {
      const std::uint64_t v = at + size;
      if (v + 8 > chunk_end) return;
      type = data_[v + 3];
      value = le32(data_.data() + v + 4);
    }
    if (type == kValueString) {
      if (t.pool < 0) return;
      const StringPool& pool = pools_[static_cast<std::size_t>(t.pool)];
      if (value >= pool.size()) return;
      cand.kind = CandidateValue::Kind::Str;
      cand.str = pool.at(value);
    } else if (type == kValueReference) {
      // `cand` is reused between items, so `str` may still hold an earlier text. Callbacks must
      // look at `kind` first.
      cand.kind = CandidateValue::Kind::Ref;
      cand.ref = value;
    } else {
      return;
    }
    fn(cand);
  };

  if (sparse) {
    // Items name their entry: every item for `entry` is a value, in item order.
    for (std::uint32_t e = 0; e < count; ++e) {
      const std::uint8_t* item = item_at(e);
      // Later items lie further on, so none of them can fit either.
      if (item == nullptr) return;
      if (le16(item) != entry) continue;
      const std::uint16_t off = le16(item + 2);
      // Short offsets count in units of four bytes, so 3 means byte 12; 0xFFFF means no value.
      if (off != 0xFFFF) emit(std::uint64_t{off} * 4);
    }
    return;
  }
  if (entry >= count) return;
  const std::uint8_t* item = item_at(entry);
  if (item == nullptr) return;
  if (offset16) {
    const std::uint16_t off = le16(item);
    if (off != 0xFFFF) emit(std::uint64_t{off} * 4);
  } else {
    const std::uint32_t off = le32(item);
    if (off != 0xFFFFFFFF) emit(off);
  }
}

void ArscIndex::for_each_candidate(std::uint32_t id,
                                   const std::function<void(const CandidateValue&)>& fn) const {
  const auto it = types_.find(static_cast<std::uint16_t>(id >> 16));
  if (it == types_.end()) return;
  for (const TypeChunk& t : it->second) visit_type_chunk(t, static_cast<std::uint16_t>(id), fn);
}

std::vector<CandidateValue> ArscIndex::candidates(std::uint32_t id) const {
  std::vector<CandidateValue> out;
  for_each_candidate(id, [&](const CandidateValue& c) { out.push_back(c); });
  return out;
}

// Language outweighs density: with "zh-CN" preferred, "zh" at 480 scores 10480, a default value at
// 160 scores 5160 and "en" at 160 scores 3160. On a tie the first in table order stays.
std::optional<std::string> ArscIndex::resolve_string(
    std::uint32_t id, std::optional<std::string_view> preferred) const {
  const std::string key = preferred ? language_key(*preferred) : std::string();
  for (int round = 0; round < kStringRounds; ++round) {
    std::optional<CandidateValue> best;
    std::uint64_t best_score = 0;
    for_each_candidate(id, [&](const CandidateValue& c) {
      std::uint64_t score = c.density;
      if (!key.empty() && key == c.locale) score += 10'000;
      else if (c.locale.empty()) score += 5'000;
      else if (c.locale == "en") score += 3'000;
      else if (c.locale == "zh") score += 2'000;
      if (!best || score > best_score) {
        best = c;
        best_score = score;
      }
    });
    if (!best) return std::nullopt;
    if (best->kind == CandidateValue::Kind::Str) {
      // An empty winner ends the search; the runners-up are not tried.
      if (best->str.empty()) return std::nullopt;
      return std::string(best->str);
    }
    if (best->ref == 0 || best->ref == id) return std::nullopt;
    id = best->ref;
  }
  return std::nullopt;
}

// A raster path at 160 scores 100160 and an XML path at 640 scores 1640. A reference has only its
// density, so it is followed when no better path exists. Other file types don't compete.
std::optional<std::string> ArscIndex::resolve_best_icon_path(std::uint32_t id) const {
  for (int round = 0; round < kStringRounds; ++round) {
    std::optional<CandidateValue> best;
    std::uint64_t best_score = 0;
    for_each_candidate(id, [&](const CandidateValue& c) {
      std::uint64_t score = c.density;
      if (c.kind == CandidateValue::Kind::Str) {
        if (c.str.empty()) return;
        const std::string lower = ascii_lower(c.str);
        if (lower.ends_with(".png") || lower.ends_with(".webp")) score += 100'000;
        else if (lower.ends_with(".xml")) score += 1'000;
        else return;
      }
      if (!best || score > best_score) {
        best = c;
        best_score = score;
      }
    });
    if (!best) return std::nullopt;
    if (best->kind == CandidateValue::Kind::Str) return std::string(best->str);
    if (best->ref == 0 || best->ref == id) return std::nullopt;
    id = best->ref;
  }
  return std::nullopt;
}

std::map<std::string, std::string> ArscIndex::resolve_localized_labels(std::uint32_t id) const {
  std::map<std::string, std::string> labels;
  std::size_t text_bytes = 0;
  for (int round = 0; round < kLabelRounds; ++round) {
    bool any = false;
    std::optional<std::uint32_t> next;
    for_each_candidate(id, [&](const CandidateValue& c) {
      any = true;
      if (c.kind == CandidateValue::Kind::Ref) {
        // With several references, the last usable one is followed.
        if (c.ref != 0 && c.ref != id) next = c.ref;
        return;
      }
      if (trim_white_space(c.str).empty()) return;
      // Only this label is left out; a shorter one later may still fit.
      if (text_bytes + c.str.size() > kMaxLabelTextBytes) return;
      // The first text of a language wins, and later configurations don't replace it.
      const auto [it, added] = labels.try_emplace(c.locale.empty() ? "default" : c.locale);
      if (!added) return;
      it->second = std::string(c.str);
      text_bytes += c.str.size();
    });
    if (!any) break;
    // References are followed only while no label was found, so texts of different resources never
    // mix.
    if (!labels.empty() || !next) break;
    id = *next;
  }
  return labels;
}

}  // namespace tavo::apk

#pragma once
// The compiled resource table ("resources.arsc"), indexed for three questions: which
// string a resource id stands for in a preferred language, which label a package has in
// each language, and which file is the best launcher image. Only string and reference
// values count. The index keeps the table's bytes and finds a resource's values when
// asked (a few lookups per package), so nothing is decoded that is not needed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apk/bytes.hpp"
#include "apk/error.hpp"
#include "apk/string_pool.hpp"

namespace tavo::apk {

/// One value of one resource under one configuration.
struct CandidateValue {
  enum class Kind : unsigned char { Str, Ref };
  std::string locale;        // two letters, three for a packed code, empty without language
  Kind kind = Kind::Str;
  std::string_view str;      // Str: valid while the index lives
  std::uint32_t ref = 0;     // Ref: a resource id
  std::uint32_t density = 0; // 160 when unspecified, 220 any, 0 none, else capped at 1000
};

/// The most label texts (in bytes) a label map holds; more languages are left out.
inline constexpr std::size_t kMaxLabelTextBytes = 1 << 20;

class ArscIndex {
 public:
  ArscIndex() = default;

  /// Indexes `data` (which must outlive the index). Data that is not a resource table
  /// gives an empty index; damage inside the table ends that part of the walk early.
  static ApkResult<ArscIndex> parse(ByteView data);

  /// The values of resource `id`, in table order.
  std::vector<CandidateValue> candidates(std::uint32_t id) const;

  /// The text of string resource `id`, preferring `preferred` (a locale such as zh-CN;
  /// only the language counts); references are followed at most 6 times.
  std::optional<std::string> resolve_string(std::uint32_t id,
                                            std::optional<std::string_view> preferred) const;
  /// The archive path of the best image for resource `id`: raster before XML, then the
  /// densest.
  std::optional<std::string> resolve_best_icon_path(std::uint32_t id) const;
  /// The label of resource `id` in every language the table has ("default" without one).
  std::map<std::string, std::string> resolve_localized_labels(std::uint32_t id) const;

 private:
  struct TypeChunk {
    std::size_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t header_size = 0;
    std::int32_t pool = -1;  // the global pool current when the chunk was read
  };
  void for_each_candidate(std::uint32_t id,
                          const std::function<void(const CandidateValue&)>& fn) const;
  void visit_type_chunk(const TypeChunk& t, std::uint16_t entry,
                        const std::function<void(const CandidateValue&)>& fn) const;

  ByteView data_;
  std::vector<StringPool> pools_;
  // Type chunks by (package id << 8 | type id), in table order.
  std::unordered_map<std::uint16_t, std::vector<TypeChunk>> types_;
};

}  // namespace tavo::apk

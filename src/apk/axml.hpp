#pragma once
// Android's compiled binary XML (AndroidManifest.xml and XML drawables), read in one
// forward pass over its chunks, without building a tree: the manifest reader keeps only
// what package inspection reports; the drawable reader lists the references that lead
// to an image.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apk/bytes.hpp"
#include "apk/error.hpp"

namespace tavo::apk {

/// The typed value of one attribute.
struct AttrVal {
  enum class Kind : unsigned char { Str, Ref, Int, Bool };
  Kind kind = Kind::Str;
  std::string str;         // Str
  std::uint32_t num = 0;   // Ref (a resource id), Int, Bool (0 or 1)

  static AttrVal of_str(std::string s) { return {Kind::Str, std::move(s), 0}; }
  static AttrVal of_ref(std::uint32_t id) { return {Kind::Ref, {}, id}; }
  static AttrVal of_int(std::uint32_t v) { return {Kind::Int, {}, v}; }
  static AttrVal of_bool(bool b) { return {Kind::Bool, {}, b ? 1u : 0u}; }

  /// Ref and Int their number, Bool 0 or 1, Str an optional "+" and decimal digits that
  /// fit in 32 bits; otherwise nothing.
  std::optional<std::uint32_t> as_u32() const;
  /// Bool its value, Int whether non-zero, Str "true"/"1" or "false"/"0" in any ASCII
  /// case; otherwise nothing.
  std::optional<bool> as_bool() const;

  friend bool operator==(const AttrVal&, const AttrVal&) = default;
};

struct ParsedManifest {
  std::optional<std::string> package;
  std::optional<std::uint32_t> version_code;
  std::optional<AttrVal> version_name;
  std::optional<std::uint32_t> min_sdk_version;
  std::optional<std::uint32_t> target_sdk_version;
  std::optional<AttrVal> label;
  std::optional<AttrVal> icon;
  std::optional<AttrVal> round_icon;
  /// The screenOrientation of the first launcher activity that declares one.
  std::optional<std::uint32_t> launcher_screen_orientation;
  /// Requested permissions in document order, without repeats.
  std::vector<std::string> permissions;
  bool is_game = false;
  bool declares_accessibility_service = false;
  bool declares_media_projection_service = false;
};

/// Reads a binary manifest. Fails (kind InvalidManifest) only when the data is not
/// binary XML or a string pool cannot be read; other damage yields absent values.
ApkResult<ParsedManifest> parse_android_manifest(ByteView data);

/// The drawable references of an XML drawable (adaptive icon, layer list, bitmap), in
/// document order. Never fails: what cannot be read yields fewer values.
std::vector<AttrVal> parse_xml_drawable_refs(ByteView data);

}  // namespace tavo::apk

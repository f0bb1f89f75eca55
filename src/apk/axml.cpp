/*
 * Reads binary Android XML and draws from it the manifest's fields or the drawables an XML image
 * refers to. `walk_xml` goes through the chunks in file order, hands string pools and resource
 * maps to `XmlState` and passes elements to the caller's callbacks. Names and texts are indexes
 * into the pool taken last, so a pool must come before the elements that use it. The manifest pass
 * also keeps a stack of open elements, which tells it whether a category lies within an activity
 * and when that activity ends.
 */
#include "apk/axml.hpp"

#include <string_view>
#include <unordered_set>

#include "apk/chunks.hpp"
#include "apk/string_pool.hpp"

namespace tavo::apk {
namespace {

constexpr std::uint16_t kXmlType = 0x0003;
constexpr std::uint16_t kXmlStringPoolChunk = 0x0001;
constexpr std::uint16_t kResourceMapChunk = 0x0180;
constexpr std::uint16_t kStartElementChunk = 0x0102;
constexpr std::uint16_t kEndElementChunk = 0x0103;
// `read_start_element` reads fixed fields up to byte 29 unchecked and relies on this minimum.
constexpr std::uint32_t kMinStartElement = 36;
// Both the bytes read from one attribute and the smallest stride between two.
constexpr std::uint32_t kMinAttributeSize = 20;

// Attribute resource ids of the android namespace.
constexpr std::uint32_t kLabel = 0x01010001;
constexpr std::uint32_t kIcon = 0x01010002;
constexpr std::uint32_t kName = 0x01010003;
constexpr std::uint32_t kPermission = 0x01010010;
constexpr std::uint32_t kScreenOrientation = 0x0101001E;
constexpr std::uint32_t kDrawable = 0x01010199;
constexpr std::uint32_t kMinSdkVersion = 0x0101020C;
constexpr std::uint32_t kVersionCode = 0x0101021B;
constexpr std::uint32_t kVersionName = 0x0101021C;
constexpr std::uint32_t kTargetSdkVersion = 0x01010270;
constexpr std::uint32_t kIsGame = 0x010103F2;
constexpr std::uint32_t kRoundIcon = 0x0101052C;
constexpr std::uint32_t kAppCategory = 0x01010545;
constexpr std::uint32_t kForegroundServiceType = 0x0101058C;
constexpr std::uint32_t kNoId = 0;

constexpr std::uint32_t kMediaProjectionBit = 0x20;

// An attribute as stored: `name` and `raw` are pool indexes, and `type` decides what `data` means.
struct RawAttr {
  std::uint32_t name = 0;
  std::uint32_t raw = 0;
  std::uint8_t type = 0;
  std::uint32_t data = 0;
};

// What the pass knows at the current chunk: the string pool and the resource map.
class XmlState {
 public:
  explicit XmlState(ByteView data) : data_(data) {}

  std::string_view str(std::uint32_t i) const { return pool_.at(i); }
  bool in_pool(std::uint32_t i) const { return i < pool_.size(); }

  // The attribute is `name` when the resource id of its name is `id`, or when its name
  // string is `name`.
  bool is(const RawAttr& a, std::string_view name, std::uint32_t id) const {
    // The resource map runs parallel to the pool: name index 3 has its id in bytes 12 to 15.
    // Matching by id finds an attribute even when its name string is blank or altered. If the ids
    // differ, the string still decides.
    if (id != kNoId && a.name < res_ids_.size() / 4 && le32(res_ids_.data() + 4 * a.name) == id)
      return true;
    return str(a.name) == name;
  }

  // Turns the typed value into one of four kinds. Types not listed, such as floats, keep their raw
  // text when the pool has it and otherwise become the bare number.
  AttrVal value(const RawAttr& a) const {
    switch (a.type) {
      case 0x01: return AttrVal::of_ref(a.data);
      case 0x03:
        // A string normally has its index in `data`; `raw` is the fallback when that is out of
        // range.
        if (in_pool(a.data)) return AttrVal::of_str(std::string(str(a.data)));
        return AttrVal::of_str(std::string(str(a.raw)));
      case 0x10:
      case 0x11: return AttrVal::of_int(a.data);
      case 0x12: return AttrVal::of_bool(a.data != 0);
      default:
        if (in_pool(a.raw)) return AttrVal::of_str(std::string(str(a.raw)));
        return AttrVal::of_int(a.data);
    }
  }

  // Takes a string pool or resource map chunk; other chunks are left to the caller.
  // Returns the pool's failure message, if any.
  std::optional<std::string> take(const Chunk& c) {
    if (c.type == kXmlStringPoolChunk) {
      auto pool = StringPool::parse(data_, c.offset);
      if (!pool) return std::move(pool.error());
      // Reached only by a pool that parsed, so a failure leaves the previous pool in force.
      pool_ = std::move(*pool);
    } else if (c.type == kResourceMapChunk) {
      const std::size_t begin = std::min<std::size_t>(c.offset + c.header_size, c.end());
      // Cut down to whole four-byte ids: 10 bytes left give 8, or two ids.
      res_ids_ = data_.subspan(begin, (c.end() - begin) / 4 * 4);
    }
    return std::nullopt;
  }

 private:
  ByteView data_;
  StringPool pool_;
  // A view into the document, which must therefore outlive this state.
  ByteView res_ids_;
};

// One start element's name index and attributes (those that lie inside the chunk).
struct StartElement {
  std::uint32_t name = 0;
  std::vector<RawAttr> attrs;
};

StartElement read_start_element(ByteView data, const Chunk& c) {
  StartElement e;
  const std::uint8_t* p = data.data() + c.offset;
  e.name = le32(p + 20);
  // The stored start counts from byte 16 of the chunk, so the value 20 puts the first attribute at
  // byte 36.
  const std::size_t start = c.offset + 16 + le16(p + 24);
  // The floor keeps a stride of 0 from reading the same attribute `count` times.
  const std::size_t step = std::max<std::size_t>(le16(p + 26), kMinAttributeSize);
  const std::size_t count = le16(p + 28);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = start + i * step;
    // The first test must come first: past the end, the unsigned subtraction would wrap to a huge
    // number.
    if (at > c.end() || c.end() - at < kMinAttributeSize) break;
    const std::uint8_t* a = data.data() + at;
    e.attrs.push_back({le32(a + 4), le32(a + 8), a[15], le32(a + 16)});
  }
  return e;
}

// Walks the chunks of a binary XML document: pools and maps go to `state`, start and
// end elements to the callbacks. A pool failure ends the walk with its message when
// `pool_failure_ends` (else the previous pool stays).
template <class OnStart, class OnEnd>
std::optional<std::string> walk_xml(ByteView data, XmlState& state, bool pool_failure_ends,
                                    OnStart&& on_start, OnEnd&& on_end) {
  ChunkFile file;
  // Data that doesn't open as XML also returns no message, and no callback runs.
  if (!open_chunk_file(data, kXmlType, 8, file)) return std::nullopt;
  std::optional<std::string> failure;
  walk_chunks(data, file.begin, file.end, [&](const Chunk& c) {
    // The state takes the chunk before any callback, so elements see the pool and map in force at
    // their place.
    if (auto err = state.take(c); err && pool_failure_ends) {
      failure = std::move(err);
      return false;
    }
    if (c.type == kStartElementChunk && c.size >= kMinStartElement) {
      on_start(read_start_element(data, c));
    } else if (c.type == kEndElementChunk) {
      on_end();
    }
    return true;
  });
  return failure;
}

bool is_activity(std::string_view name) { return name == "activity" || name == "activity-alias"; }

}  // namespace

// A reference yields its resource id as the number. Text must be decimal digits with an optional
// plus: "+21" gives 21, while "", "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> AttrVal::as_u32() const {
  switch (kind) {
    case Kind::Ref:
    case Kind::Int:
    case Kind::Bool: return num;
    case Kind::Str: break;
  }
  std::string_view s = str;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so `v` can't overflow its 64 bits however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<bool> AttrVal::as_bool() const {
  switch (kind) {
    case Kind::Bool: return num != 0;
    case Kind::Int: return num != 0;
    // A reference would need the resource table to decide, so it is neither true nor false.
    case Kind::Ref: return std::nullopt;
    case Kind::Str: break;
  }
  const std::string lower = ascii_lower(str);
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  return std::nullopt;
}

ApkResult<ParsedManifest> parse_android_manifest(ByteView data) {
  // The size test comes first so that the type field can be read.
  if (data.size() <= 7 || le16(data.data()) != kXmlType) {
    return apk_fail(ApkInspectError::invalid_manifest(
        "not a valid binary AndroidManifest.xml (RES_XML_TYPE 0x0003 missing)"));
  }
  ParsedManifest m;
  XmlState state(data);
  std::vector<bool> open_is_activity;  // the stack of open elements
  // The number of true entries in the stack, kept so that a category needn't search it.
  std::size_t open_activities = 0;
  // This flag and the orientation belong to the activity opened last. Each activity's start resets
  // them, and an activity's end reads them.
  bool activity_is_launcher = false;
  std::optional<std::uint32_t> activity_orientation;
  // Shared by both permission elements, so a name listed in each appears once, at its first place.
  std::unordered_set<std::string> seen_permissions;

  auto on_start = [&](const StartElement& e) {
    const std::string_view name = state.str(e.name);
    const bool activity = is_activity(name);
    if (activity) {
      activity_is_launcher = false;
      activity_orientation.reset();
    }
    for (const RawAttr& a : e.attrs) {
      if (name == "manifest") {
        // Compared by name alone, as `package` is a plain attribute without a resource id.
        if (state.str(a.name) == "package") {
          AttrVal v = state.value(a);
          if (v.kind == AttrVal::Kind::Str) m.package = std::move(v.str);
          else m.package.reset();
        } else if (state.is(a, "versionCode", kVersionCode)) {
          m.version_code = state.value(a).as_u32();
        } else if (state.is(a, "versionName", kVersionName)) {
          m.version_name = state.value(a);
        }
      } else if (name == "uses-sdk") {
        if (state.is(a, "minSdkVersion", kMinSdkVersion)) {
          m.min_sdk_version = state.value(a).as_u32();
        } else if (state.is(a, "targetSdkVersion", kTargetSdkVersion)) {
          m.target_sdk_version = state.value(a).as_u32();
        }
      } else if (name == "application") {
        if (state.is(a, "label", kLabel)) {
          // Label, icons and version name stay unresolved: a reference keeps its id for a lookup
          // in the resource table.
          m.label = state.value(a);
        } else if (state.is(a, "icon", kIcon)) {
          m.icon = state.value(a);
        } else if (state.is(a, "roundIcon", kRoundIcon)) {
          m.round_icon = state.value(a);
        } else if (state.is(a, "isGame", kIsGame)) {
          // Only a clear true counts. False or an undecidable value doesn't undo a game mark set
          // by another attribute.
          if (state.value(a).as_bool() == true) m.is_game = true;
        } else if (state.is(a, "appCategory", kAppCategory)) {
          // 0 is Android's game category.
          if (state.value(a) == AttrVal::of_int(0)) m.is_game = true;
        }
      } else if (activity) {
        if (state.is(a, "screenOrientation", kScreenOrientation)) {
          activity_orientation = state.value(a).as_u32();
        }
      } else if (name == "category") {
        // Any depth inside an open activity counts, since the category normally sits in an intent
        // filter.
        if (open_activities > 0 && state.is(a, "name", kName)) {
          const AttrVal v = state.value(a);
          if (v.kind != AttrVal::Kind::Str) continue;
          if (v.str == "android.intent.category.LAUNCHER") {
            activity_is_launcher = true;
          } else if (v.str == "android.intent.category.LEANBACK_LAUNCHER") {
            activity_is_launcher = true;
            m.is_game = true;
          }
        }
      } else if (name == "service") {
        if (state.is(a, "permission", kPermission)) {
          const AttrVal v = state.value(a);
          if (v.kind == AttrVal::Kind::Str && v.str == "android.permission.BIND_ACCESSIBILITY_SERVICE")
            m.declares_accessibility_service = true;
        } else if (state.is(a, "foregroundServiceType", kForegroundServiceType)) {
          const AttrVal v = state.value(a);
          // The type may be a bit mask or text. "32" reads as a number and has the bit, while
          // "camera|mediaProjection" isn't a number and is searched instead.
          if (const auto n = v.as_u32()) {
            if (*n & kMediaProjectionBit) m.declares_media_projection_service = true;
          } else if (v.str.find("mediaProjection") != std::string::npos) {
            m.declares_media_projection_service = true;
          }
        }
      } else if (name == "uses-permission" || name == "uses-permission-sdk-23") {
        if (state.is(a, "name", kName)) {
          AttrVal v = state.value(a);
          // The set must copy the name before the next statement moves it away.
          if (v.kind == AttrVal::Kind::Str && !v.str.empty() && seen_permissions.insert(v.str).second)
            m.permissions.push_back(std::move(v.str));
        }
      }
    }
    // Pushed for every element, activity or not, so that each end pops the entry of its own start.
    open_is_activity.push_back(activity);
    if (activity) ++open_activities;
  };

  auto on_end = [&] {
    // An end without a start is ignored; popping an empty stack would be undefined.
    if (open_is_activity.empty()) return;
    const bool activity = open_is_activity.back();
    open_is_activity.pop_back();
    if (!activity) return;
    --open_activities;
    // Decided at the end because the launcher category comes after the activity's own attributes.
    // The first launcher with an orientation wins; one without leaves the field open for a later
    // launcher.
    if (activity_is_launcher && !m.launcher_screen_orientation)
      m.launcher_screen_orientation = activity_orientation;
  };

  // A broken pool is fatal here, since element and attribute names could no longer be relied on.
  if (auto failure = walk_xml(data, state, true, on_start, on_end)) {
    return apk_fail(ApkInspectError::invalid_manifest(std::move(*failure)));
  }
  return m;
}

// Collects the values in document order, duplicates included. Data that isn't binary XML gives an
// empty list.
std::vector<AttrVal> parse_xml_drawable_refs(ByteView data) {
  std::vector<AttrVal> refs;
  if (data.size() <= 7 || le16(data.data()) != kXmlType) return refs;
  XmlState state(data);
  auto on_start = [&](const StartElement& e) {
    const std::string_view name = state.str(e.name);
    if (name != "item" && name != "bitmap" && name != "foreground" && name != "background" &&
        name != "monochrome")
      return;
    for (const RawAttr& a : e.attrs) {
      // `src` is matched by its name string only, `drawable` also by its id.
      if (state.is(a, "drawable", kDrawable) || state.str(a.name) == "src")
        refs.push_back(state.value(a));
    }
  };
  // A broken pool doesn't end this walk, so there is no message to check, and what was collected
  // is still returned.
  walk_xml(data, state, false, on_start, [] {});
  return refs;
}

}  // namespace tavo::apk

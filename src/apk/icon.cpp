#include "apk/icon.hpp"

namespace tavo::apk {
namespace {

bool is_raster(std::string_view lower) {
  return (lower.ends_with(".png") || lower.ends_with(".webp")) && !lower.ends_with(".9.png");
}

std::optional<IconImage> read_image(const ZipIndex& archive, std::string_view path) {
  auto bytes = archive.read_entry_capped(path, kIconImageCap);
  if (!bytes) return std::nullopt;
  return IconImage{bytes->to_vector(), mime_for_path(path)};
}

std::optional<IconImage> resolve(const ZipIndex& archive, const ArscIndex& resources,
                                 const AttrVal& value, int depth, int& reads_left) {
  if (depth > kMaxIconDepth) return std::nullopt;
  std::string path;
  switch (value.kind) {
    case AttrVal::Kind::Str: path = value.str; break;
    case AttrVal::Kind::Ref: {
      auto resolved = resources.resolve_best_icon_path(value.num);
      if (!resolved) return std::nullopt;
      path = std::move(*resolved);
      break;
    }
    case AttrVal::Kind::Int:
    case AttrVal::Kind::Bool: return std::nullopt;
  }
  if (path.size() < 4) return std::nullopt;
  const std::string lower = ascii_lower(path);
  if (is_raster(lower)) {
    if (reads_left-- <= 0) return std::nullopt;
    return read_image(archive, path);
  }
  if (!lower.ends_with(".xml")) return std::nullopt;
  if (reads_left-- <= 0) return std::nullopt;
  const auto xml = archive.read_entry_capped(path, kIconXmlCap);
  if (!xml) return std::nullopt;
  for (const AttrVal& ref : parse_xml_drawable_refs(xml->bytes())) {
    if (reads_left <= 0) break;
    if (auto image = resolve(archive, resources, ref, depth + 1, reads_left)) return image;
  }
  return std::nullopt;
}

}  // namespace

std::string mime_for_path(std::string_view path) {
  return ascii_lower(path).ends_with(".webp") ? "image/webp" : "image/png";
}

std::optional<IconImage> resolve_icon_attr_in_zip(const ZipIndex& archive,
                                                  const ArscIndex& resources,
                                                  const AttrVal& value, int depth) {
  int reads_left = kMaxIconEntryReads;
  return resolve(archive, resources, value, depth, reads_left);
}

std::optional<IconImage> fallback_icon_scan(const ZipIndex& archive) {
  const ZipEntryMeta* best = nullptr;
  int best_score = 0;
  for (const ZipEntryMeta& e : archive.entries()) {
    const std::string lower = ascii_lower(e.name);
    if (!is_raster(lower) || !lower.starts_with("res/") ||
        lower.find("ic_launcher") == std::string::npos)
      continue;
    int score = 5'000;
    if (lower.find("xxxhdpi") != std::string::npos) score += 640;
    else if (lower.find("xxhdpi") != std::string::npos) score += 480;
    else if (lower.find("xhdpi") != std::string::npos) score += 320;
    else if (lower.find("hdpi") != std::string::npos) score += 240;
    if (lower.find("foreground") != std::string::npos) score += 100;
    if (best == nullptr || score > best_score) {
      best = &e;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return read_image(archive, best->name);
}

}  // namespace tavo::apk

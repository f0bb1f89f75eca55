#pragma once
// Finding the launcher icon image of a package: through the manifest's icon attribute
// and the resource table (following XML drawables such as adaptive icons), or, when
// that fails, by the names of the archive's entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/arsc.hpp"
#include "apk/axml.hpp"
#include "apk/zip.hpp"

namespace tavo::apk {

inline constexpr std::uint64_t kIconImageCap = 8ull << 20;
inline constexpr std::uint64_t kIconXmlCap = 1ull << 20;
/// XML drawables are followed at most this deep below the attribute.
inline constexpr int kMaxIconDepth = 3;
/// The most archive entries one icon search reads, images and XML drawables together:
/// drawables that list many references cannot make the search explode.
inline constexpr int kMaxIconEntryReads = 64;

struct IconImage {
  std::vector<std::uint8_t> bytes;
  std::string mime;
};

/// "image/webp" for a path ending in ".webp" (any case), else "image/png".
std::string mime_for_path(std::string_view path);

/// The image an icon attribute value leads to, starting at `depth` (0 for the attribute
/// itself); nothing when it leads nowhere, to a nine-patch, or past the limits.
std::optional<IconImage> resolve_icon_attr_in_zip(const ZipIndex& archive,
                                                  const ArscIndex& resources,
                                                  const AttrVal& value, int depth = 0);

/// The best "ic_launcher" image among the archive's entries under "res/", by density.
std::optional<IconImage> fallback_icon_scan(const ZipIndex& archive);

}  // namespace tavo::apk

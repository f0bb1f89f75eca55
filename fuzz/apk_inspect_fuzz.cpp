// The package inspector over any bytes: as a whole package (single APK or bundle), and
// the same bytes straight to the manifest, drawable and resource-table readers, so that
// mutations reach them without passing the archive layer. Checks what every successful
// inspection promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "apk/arsc.hpp"
#include "apk/axml.hpp"
#include "apk/inspect.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavo::apk;
  const ByteView bytes(data, size);

  if (const auto p = inspect_package_bytes(bytes, "fuzz.apk")) {
    check(!p->app_label.empty());
    check(!p->package_name.empty());
    check(p->icon_bytes.has_value() == p->icon_mime.has_value());
    check(std::ranges::is_sorted(p->native_abis));
    check(std::ranges::adjacent_find(p->native_abis) == p->native_abis.end());
    check(p->arm64_compatible == (p->native_abis.empty() ||
                                  std::ranges::find(p->native_abis, "arm64-v8a") != p->native_abis.end()));
    check(p->recommended_orientation == "landscape" || p->recommended_orientation == "portrait");
    check(p->split_count >= 1 && p->size_bytes == size && p->sha256.size() == 64);
  } else {
    check(!p.error().text().empty());
  }

  (void)parse_android_manifest(bytes);
  (void)parse_xml_drawable_refs(bytes);
  if (const auto table = ArscIndex::parse(bytes); table && size >= 4) {
    // Ask about ids taken from the input: its first word, and the first package's range.
    const std::uint32_t id = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
    for (const std::uint32_t q : {id, 0x7f010000u, 0x7f020000u, 0x01040000u | (id & 0xFFFF)}) {
      (void)table->resolve_string(q, "zh");
      (void)table->resolve_best_icon_path(q);
      (void)table->resolve_localized_labels(q);
    }
  }
  return 0;
}

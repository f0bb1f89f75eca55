#pragma once
// The embedded front-end: a static table of brotli-compressed files keyed by their path
// in the bundle ("/index.html", "/assets/..."), with the content-security hashes of its
// scripts. The build generates the table; the shell decodes every file once, at start,
// and serves it from memory.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavo::app::shell {

struct EmbeddedAsset {
  std::string_view key;                 // "/" + path in the bundle
  std::span<const std::uint8_t> brotli; // one complete brotli stream
};

struct PageHashes {
  std::string_view page;                       // "/index.html"
  std::span<const std::string_view> hashes;    // its inline scripts' and styles' hashes
};

/// What the build embeds. Static storage: the spans point into the program's data.
struct EmbeddedFrontend {
  std::span<const EmbeddedAsset> assets;
  /// "'sha256-<base64>'" of every ".js" file's uncompressed bytes, sorted by text.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
};

/// One decoded file, ready to serve.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string_view content_type;
  bool html = false;
};

/// The content type of a path by its extension ("application/octet-stream" otherwise).
std::string_view content_type_for(std::string_view path);

/// The decoded front-end with the lookup rules of the asset protocol.
class AssetTable {
 public:
  /// Decodes every file. Error "ASSET_DECODE: <key>: ..." when a stream does not decode
  /// completely (a fault of the build) or two files share a key.
  static Result<AssetTable> decode(const EmbeddedFrontend& frontend);

  /// The file for a request path (no query): the key itself, then the path with ".html",
  /// then with "/index.html" appended, then "index.html"; nothing when none exists.
  const ServedAsset* lookup(std::string_view path) const;
  /// The exact key only.
  const ServedAsset* find(std::string_view key) const;

  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  /// The page's own hashes (empty for a page without inline content).
  std::span<const std::string> page_hashes(std::string_view page) const;
  std::size_t size() const { return assets_.size(); }

 private:
  std::map<std::string, ServedAsset, std::less<>> assets_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

/// Decompresses one complete brotli stream of at most `max_out` bytes.
Result<std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t max_out);

/// The policy for one HTML response: the stored policy with the nonce placeholders of
/// the page replaced (fresh for every response) and the script and style hashes added.
/// `page` is changed in place when it holds placeholders.
std::string page_policy(std::string_view stored_policy, std::string& page,
                        std::span<const std::string> script_hashes,
                        std::span<const std::string> style_hashes);

/// The placeholders a page may carry where a fresh nonce belongs.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TAVO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TAVO_STYLE_NONCE__";

}  // namespace tavo::app::shell

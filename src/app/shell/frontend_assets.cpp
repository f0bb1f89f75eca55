#include "app/shell/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/crypto.hpp"

namespace tavo::app::shell {
namespace {

// No embedded file comes near this; it bounds what a corrupt stream can make us allocate.
constexpr std::size_t kMaxAssetBytes = 64 * 1024 * 1024;

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const std::size_t semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    Directive d;
    while (!part.empty()) {
      const std::size_t start = part.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      const std::size_t end = part.find_first_of(" \t");
      std::string word(part.substr(0, end));
      part = end == std::string_view::npos ? std::string_view{} : part.substr(end);
      if (d.name.empty()) d.name = std::move(word);
      else d.sources.push_back(std::move(word));
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::string fresh_nonce() {
  std::array<std::uint8_t, 8> r{};
  // A nonce that cannot be drawn makes the page's inline content fail its policy, which
  // is the safe side.
  if (!random_bytes(r)) return "0";
  std::uint64_t v = 0;
  std::memcpy(&v, r.data(), r.size());
  return std::to_string(v);
}

// Replaces each placeholder in `page` by a fresh nonce; answers the nonces used.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at)) {
    nonces.push_back(fresh_nonce());
    page.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
                 std::span<const std::string> hashes) {
  if (nonces.empty() && hashes.empty()) return;
  for (auto& d : directives) {
    if (d.name != name) continue;
    if (std::find(d.sources.begin(), d.sources.end(), "'self'") == d.sources.end()) d.sources.push_back("'self'");
    for (const auto& n : nonces) d.sources.push_back("'nonce-" + n + "'");
    for (const auto& h : hashes) d.sources.push_back(h);
  }
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& t : kTypes)
      if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t max_out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return fail("ASSET_DECODE: no decoder");
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 65536> chunk{};
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (out.size() > max_out) {
      BrotliDecoderDestroyInstance(st);
      return fail("ASSET_DECODE: larger than " + std::to_string(max_out) + " bytes");
    }
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("ASSET_DECODE: not one complete brotli stream");
  if (avail_in != 0) return fail("ASSET_DECODE: bytes after the end of the stream");
  return out;
}

Result<AssetTable> AssetTable::decode(const EmbeddedFrontend& frontend) {
  AssetTable t;
  for (const EmbeddedAsset& a : frontend.assets) {
    auto bytes = brotli_decode(a.brotli, kMaxAssetBytes);
    if (!bytes) return fail("ASSET_DECODE: " + std::string(a.key) + ": " + bytes.error());
    ServedAsset s{.key = std::string(a.key),
                  .bytes = std::move(*bytes),
                  .content_type = content_type_for(a.key),
                  .html = a.key.ends_with(".html")};
    if (!t.assets_.emplace(s.key, std::move(s)).second)
      return fail("ASSET_DECODE: " + std::string(a.key) + ": key twice");
  }
  for (std::string_view h : frontend.script_hashes) t.script_hashes_.emplace_back(h);
  for (const PageHashes& p : frontend.page_hashes) {
    auto& list = t.page_hashes_[std::string(p.page)];
    for (std::string_view h : p.hashes) list.emplace_back(h);
  }
  return t;
}

const ServedAsset* AssetTable::find(std::string_view key) const {
  const auto it = assets_.find(key);
  return it == assets_.end() ? nullptr : &it->second;
}

const ServedAsset* AssetTable::lookup(std::string_view path) const {
  if (const auto* a = find(path)) return a;
  const std::string p(path);
  if (const auto* a = find(p + ".html")) return a;
  const std::string dir = p.ends_with('/') ? p.substr(0, p.size() - 1) : p;
  if (const auto* a = find(dir + "/index.html")) return a;
  return find("/index.html");
}

std::span<const std::string> AssetTable::page_hashes(std::string_view page) const {
  const auto it = page_hashes_.find(page);
  if (it == page_hashes_.end()) return {};
  return it->second;
}

std::string page_policy(std::string_view stored_policy, std::string& page,
                        std::span<const std::string> script_hashes,
                        std::span<const std::string> style_hashes) {
  auto directives = split_policy(stored_policy);
  add_sources(directives, "script-src", replace_placeholders(page, kScriptNoncePlaceholder), script_hashes);
  add_sources(directives, "style-src", replace_placeholders(page, kStyleNoncePlaceholder), style_hashes);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

}  // namespace tavo::app::shell

/*
 * Keeps a small front-end in memory and hands it out in the form the shell takes its embedded
 * files. Files are compressed as they are added, and for a script the hash of its uncompressed
 * bytes is noted, since that is what a browser checks. Streams stored as they are get no hash.
 * What frontend() returns refers to storage inside the fixture, so the fixture has to outlive its
 * users, and files are best added before that call.
 */
#pragma once
// A small embedded front-end made in the test: files compressed with libbrotlienc (an
// encoder independent of the decoder under test), plus their script hashes.
#include <brotli/encode.h>

#include <deque>
#include <string>
#include <vector>

#include "app/shell/frontend_assets.hpp"
#include "base/crypto.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::shell::test {

class FixtureFrontend {
 public:
  void add(std::string key, std::string bytes) {
    // The encoder reads n as the room available and writes back the size used, after which the
    // buffer is cut to that size.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t n = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    add_raw(std::move(key), std::move(out));
    // The key parameter has been moved from by now, so the name is read back from the list.
    if (keys_.back().ends_with(".js")) {
      const auto d = sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      hash_texts_.push_back("'sha256-" + remote::ws::base64_encode(std::span<const std::uint8_t>(d)) + "'");
    }
  }
  /// Stores `stream` as the file's compressed form, as it is.
  void add_raw(std::string key, std::string stream) {
    keys_.push_back(std::move(key));
    streams_.push_back(std::move(stream));
  }

  EmbeddedFrontend frontend() {
    // The asset and hash lists are rebuilt from the stored strings, so a repeated call gives the
    // same content without duplicates.
    assets_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i)
      assets_.push_back({keys_[i], std::span(reinterpret_cast<const std::uint8_t*>(streams_[i].data()),
                                             streams_[i].size())});
    // Sorted before the views are taken, because hashes_ copies this order.
    std::sort(hash_texts_.begin(), hash_texts_.end());
    hashes_.assign(hash_texts_.begin(), hash_texts_.end());
    return {.assets = assets_, .script_hashes = hashes_, .page_hashes = {}};
  }

  /// A page and its scripts, as the shell serves the application.
  static FixtureFrontend app() {
    FixtureFrontend f;
    f.add("/index.html",
          "<!doctype html><html><head><script src=\"/__tavo/bridge.js\"></script>"
          "<script type=\"module\" src=\"./assets/index-A1.js\"></script></head><body><div id=root></div></body></html>");
    f.add("/assets/index-A1.js", "console.log('boot');");
    f.add("/assets/main-B2.css", "body{margin:0}");
    f.add("/__tavo/bridge.js", "window.__TAVO_SHELL__={};");
    f.add("/docs/index.html", "<!doctype html><p>docs</p>");
    f.add("/about.html", "<!doctype html><p>about</p>");
    f.add("/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    return f;
  }

 private:
  // A deque leaves its elements in place when it grows at the end, so spans into earlier streams
  // stay good when another file is added.
  std::deque<std::string> keys_;
  std::deque<std::string> streams_;
  std::vector<std::string> hash_texts_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> hashes_;
};

}  // namespace tavo::app::shell::test

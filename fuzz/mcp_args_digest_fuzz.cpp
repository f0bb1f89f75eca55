// The canonical digest of tool arguments over any JSON value. Checks: nothing crashes; the
// digest ignores member order and the top-level "idem_key" only; it equals the digest of
// its own canonical form, and (for values without fractional or huge numbers) the digest of
// that form written out and read back: Boost.JSON 1.81 reads some numbers one unit in the
// last place off the shortest digits that name them, so a double need not survive the trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "remote/mcp_core/idempotency.hpp"
#include "remote/mcp_core/json_text.hpp"

using namespace tavo::remote::mcp_core;

namespace {

bool has_double(const boost::json::value& v) {
  if (v.is_double()) return true;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (has_double(e)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (has_double(m.value())) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (check_json_depth(text)) return 0;
  boost::system::error_code ec;
  const boost::json::value args = boost::json::parse(text, ec);
  if (ec) return 0;
  const ArgsDigest digest = compute_canonical_args_digest("tavo_fs_write_text", args);
  const boost::json::value canonical = canonicalize_json_without_idem_at_depth(args, 0);
  if (compute_canonical_args_digest("tavo_fs_write_text", canonical) != digest) std::abort();
  if (!has_double(canonical)) {
    std::string written;
    append_exact_json(written, canonical);
    if (compute_canonical_args_digest("tavo_fs_write_text", boost::json::parse(written)) != digest) std::abort();
  }
  if (args.is_object()) {
    boost::json::object keyed = args.as_object();
    keyed["idem_key"] = "any";
    if (compute_canonical_args_digest("tavo_fs_write_text", keyed) != digest) std::abort();
    if (!keyed.contains("idem_key_x")) {
      keyed["idem_key_x"] = 1;
      if (compute_canonical_args_digest("tavo_fs_write_text", keyed) == digest) std::abort();
    }
  }
  if (compute_canonical_args_digest("tavo_fs_write_tex", args) == digest) std::abort();
  return 0;
}

/*
 * Reads the JSON configuration that names the clouds and their public keys, and turns it into
 * CloudTrustSettings or an error naming what is wrong. Parsing is strict: an unknown, repeated or
 * missing required field refuses the whole text, so no half-filled settings come out. One table
 * drives both the reading of the text fields and the check for missing ones, while the list of
 * further clouds has a reader of its own. Parsing works on text alone; the file entry adds the
 * bounded read and the check of the extra CA file. The path is chosen separately, from a flag
 * value first and an environment value second.
 */
#include "remote/cloud/trust_config.hpp"

#include <memory>
#include <set>

#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/atomic_file.hpp"
#include "base/hex.hpp"
#include "json/cursor.hpp"
#include "json/value_tree.hpp"
#include "remote/cloud/cloud_trust.hpp"
#include "remote/net/text_util.hpp"

namespace tavo::remote::cloud {
namespace {

constexpr std::string_view kInvalid = "CLOUD_CONFIG_INVALID: ";

// Puts every field's failure into one form, such as "CLOUD_CONFIG_INVALID: clouds[2].base_url: is
// missing".
std::string field_error(std::string_view field, std::string_view reason) {
  std::string s(kInvalid);
  s += field;
  s += ": ";
  s += reason;
  return s;
}

enum class UrlShape : std::uint8_t { base, origin };

// "https://" and a host (a port allowed); a base may carry a path, an origin nothing more.
// No user info, query or fragment: they would end up in every request.
Result<std::string> read_https_url(std::string_view field, std::string_view text, UrlShape shape) {
  if (text.starts_with("http://")) return fail(field_error(field, "must use https://"));
  if (!text.starts_with("https://")) return fail(field_error(field, "must be \"https://\" and a host"));
  const auto url = boost::urls::parse_uri(text);
  if (!url) return fail(field_error(field, "is not a URL"));
  if (url->encoded_host().empty()) return fail(field_error(field, "has no host"));
  if (url->has_userinfo()) return fail(field_error(field, "must not carry user info"));
  if (url->has_query() || url->has_fragment()) return fail(field_error(field, "must not carry a query or fragment"));
  if (shape == UrlShape::origin && !url->encoded_path().empty())
    return fail(field_error(field, "must be an origin (\"https://\" and a host, no path)"));
  // Catches a colon with nothing after it and port 0. A number too large for a port, such as
  // 70000, also reads as 0 here and is refused.
  if (url->has_port() && (url->port().empty() || url->port_number() == 0))
    return fail(field_error(field, "has an invalid port"));
  // The text is checked but not rewritten, so the settings hold the URL as it was typed.
  return std::string(text);
}

Result<std::string> read_key_hex(std::string_view field, std::string_view text) {
  if (text.size() != 64) return fail(field_error(field, "must be 64 hexadecimal digits"));
  for (const char c : text) {
    if (!is_hex_digit(c)) return fail(field_error(field, "must be 64 hexadecimal digits"));
  }
  // Upper and lower case digits spell the same key, so one form is kept and later text comparisons
  // need not care.
  return net::ascii_lower(text);
}

// Gives back a view, not a copy; the field readers make their own std::string from it before the
// parsed tree goes away.
Result<std::string_view> string_of(std::string_view field, json::ValueRef v) {
  if (v.kind() != json::ValueKind::string) return fail(field_error(field, "must be a string"));
  return v.string();
}

Result<TrustedCloud> read_cloud_entry(std::size_t index, json::ValueRef v) {
  const std::string where = "clouds[" + std::to_string(index) + "]";
  if (v.kind() != json::ValueKind::object) return fail(field_error(where, "must be an object"));
  std::optional<std::string> base_url;
  std::optional<std::string> key;
  // Names and values lie in one chain: name, value, name, value. Each round takes a name and its
  // value and steps to the next name, so count() is the number of pairs. After the last pair
  // `member` has moved past the end and is not read.
  json::ValueRef member = v.first();
  for (std::uint32_t i = 0; i < v.count(); ++i) {
    const std::string_view name = member.string();
    const json::ValueRef value = member.next();
    member = value.next();
    const std::string field = where + "." + std::string(name);
    if (name == "base_url") {
      // The optional doubles as the mark that the field was seen, which serves this check and the
      // one for missing fields after the loop.
      if (base_url) return fail(field_error(field, "is repeated"));
      TRY(const auto text, string_of(field, value));
      TRY(base_url, read_https_url(field, text, UrlShape::base));
    } else if (name == "authority_pubkey_hex") {
      if (key) return fail(field_error(field, "is repeated"));
      TRY(const auto text, string_of(field, value));
      TRY(key, read_key_hex(field, text));
    } else {
      return fail(field_error(field, "is not a known field"));
    }
  }
  if (!base_url) return fail(field_error(where + ".base_url", "is missing"));
  if (!key) return fail(field_error(where + ".authority_pubkey_hex", "is missing"));
  return TrustedCloud{std::move(*base_url), std::move(*key)};
}

// One row of the table: `kind` picks the check, `member` says where the result goes, and
// `required` is read after the whole object has been walked. A new text field of an existing kind
// needs just another row.
struct TextField {
  std::string_view name;
  std::string CloudTrustSettings::*member;
  enum Kind : std::uint8_t { base_url, origin, key, file } kind;
  bool required;
};

constexpr TextField kTextFields[] = {
    {"official_api_url", &CloudTrustSettings::official_api_url, TextField::base_url, true},
    {"official_cloud_url", &CloudTrustSettings::official_cloud_url, TextField::base_url, true},
    {"official_rc_centre_url", &CloudTrustSettings::official_rc_centre_url, TextField::base_url, true},
    {"control_centre_origin", &CloudTrustSettings::control_centre_origin, TextField::origin, true},
    {"authority_pubkey_hex", &CloudTrustSettings::authority_pubkey_hex, TextField::key, true},
    {"offline_root_pubkey_hex", &CloudTrustSettings::offline_root_pubkey_hex, TextField::key, false},
    {"extra_ca_file", &CloudTrustSettings::extra_ca_file, TextField::file, false},
};

Result<std::string> read_text_field(const TextField& f, std::string_view text) {
  switch (f.kind) {
    case TextField::base_url:
      return read_https_url(f.name, text, UrlShape::base);
    case TextField::origin:
      return read_https_url(f.name, text, UrlShape::origin);
    case TextField::key:
      return read_key_hex(f.name, text);
    case TextField::file:
      // An absolute path means the same file whatever directory the program was started in. An
      // empty text is refused here, so a present field does not end up empty.
      if (text.empty() || text.front() != '/') return fail(field_error(f.name, "must be an absolute path"));
      // A JSON string can carry a NUL as an escape, and a C path would end there, naming another
      // file than the text shows.
      if (text.find('\0') != std::string_view::npos) return fail(field_error(f.name, "must be an absolute path"));
      return std::string(text);
  }
  return fail(field_error(f.name, "is not a known field"));
}

}  // namespace

Result<CloudTrustSettings> parse_cloud_trust_config(std::string_view text) {
  json::ReadOptions options;
  options.depth_budget = 8;  // an object, the clouds list and its objects
  options.validate_utf8 = true;
  json::TextCursor cur(text, options);
  json::ValueTree tree;
  if (!json::read_value_tree(cur, tree) || !cur.finish()) return fail(std::string(kInvalid) + cur.error().text());
  const json::ValueRef root = tree.root();
  if (root.kind() != json::ValueKind::object)
    return fail(std::string(kInvalid) + "the configuration must be a JSON object");

  CloudTrustSettings out;
  // Serves two checks: a repeated name fails to insert, and required names are looked up after the
  // loop. The transparent comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> seen;
  json::ValueRef member = root.first();
  for (std::uint32_t i = 0; i < root.count(); ++i) {
    const std::string_view name = member.string();
    const json::ValueRef value = member.next();
    member = value.next();
    if (!seen.emplace(name).second) return fail(field_error(name, "is repeated"));
    if (name == "clouds") {
      if (value.kind() != json::ValueKind::array) return fail(field_error(name, "must be a list"));
      // Tested before any entry is read. The message spells the number out, so it has to change
      // together with kMaxTrustedClouds.
      if (value.count() > kMaxTrustedClouds) return fail(field_error(name, "lists more than 64 clouds"));
      std::set<std::string> bases;
      json::ValueRef entry = value.first();
      for (std::uint32_t k = 0; k < value.count(); ++k, entry = entry.next()) {
        TRY(auto cloud, read_cloud_entry(k, entry));
        // Compares the normalized form, so two spellings of the same base count as a repeat; the
        // entry itself keeps its URL as written.
        if (!bases.insert(normalize_cloud_base(cloud.base_url)).second)
          return fail(field_error("clouds[" + std::to_string(k) + "].base_url", "names a cloud listed before"));
        out.clouds.push_back(std::move(cloud));
      }
      continue;
    }
    const TextField* field = nullptr;
    for (const auto& f : kTextFields) {
      if (f.name == name) field = &f;
    }
    if (field == nullptr) return fail(field_error(name, "is not a known field"));
    TRY(const auto raw, string_of(name, value));
    TRY(out.*(field->member), read_text_field(*field, raw));
  }
  // Runs after the loop because the fields may come in any order. "clouds" is not in the table, so
  // leaving it out is allowed and gives an empty list.
  for (const auto& f : kTextFields) {
    if (f.required && !seen.contains(f.name)) return fail(field_error(f.name, "is missing"));
  }
  return out;
}

Result<void> check_pem_certificate_file(const std::filesystem::path& path) {
  // Whoever can write this file can speak as the cloud, its relays and its signalling.
  TRY(const std::string pem, read_owner_written_file(path, kMaxExtraCaBytes));
  // The BIO reads straight from pem's memory without copying it, so pem must outlive it, which the
  // order of declaration ensures. The size limit of the read above also bounds the length cast to
  // int.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("out of memory");
  // One certificate that parses is enough; whatever follows it in the file is not read here.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return fail("holds no PEM certificate");
  return {};
}

Result<CloudTrustSettings> read_cloud_trust_config_file(const std::filesystem::path& path) {
  auto text = read_owner_written_file(path, kMaxTrustConfigBytes);
  if (!text) return fail(std::string(kInvalid) + path.string() + ": " + text.error());
  TRY(auto settings, parse_cloud_trust_config(*text));
  // Empty means the field was absent, since the parser refuses an empty path. Checking the file
  // now makes a bad one fail while the configuration is read and not at a later connection.
  if (!settings.extra_ca_file.empty()) {
    if (auto ok = check_pem_certificate_file(settings.extra_ca_file); !ok)
      return fail(field_error("extra_ca_file", settings.extra_ca_file + ": " + ok.error()));
  }
  return settings;
}

Result<std::optional<std::filesystem::path>> cloud_config_path(const std::optional<std::string>& flag_value,
                                                               const char* env_value) {
  // A given flag decides alone: its value hides the environment's, and an empty one is an error
  // instead of a fallback. An empty environment value counts as unset. With neither, the result is
  // a success holding no path, which callers must tell apart from a failure.
  if (flag_value) {
    if (flag_value->empty()) return fail(std::string(kInvalid) + "--cloud-config needs a file name");
    return std::optional<std::filesystem::path>(*flag_value);
  }
  if (env_value != nullptr && *env_value != '\0') return std::optional<std::filesystem::path>(env_value);
  return std::optional<std::filesystem::path>();
}

}  // namespace tavo::remote::cloud

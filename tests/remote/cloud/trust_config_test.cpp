// The trust configuration: every field that does not read, and every file that may have
// been written by someone else, refuses the whole file with a text naming the field or
// the rule; a good file gives exactly what it says.

#include "remote/cloud/trust_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tavo::remote::cloud::trust_config_tests {
namespace {

// Checks the trust configuration at three levels: parsing text, reading files from disk, and
// choosing which path to read. Parser tests take a valid object, change it, serialise it and
// compare the refusal text; the file fixture writes real files with chosen modes and passes them
// to the reader. Refusals share the prefix "CLOUD_CONFIG_INVALID: " followed by the field, path or
// rule at fault. The CA file named in extra_ca_file goes through the same kind of file checks as
// the configuration itself. The two ownership tests change file owners and are skipped unless run
// as root.
const std::string kKey(64, 'a');
const std::string kRoot(64, 'c');

// Returns a fresh object on every call, so a change made for one case cannot reach the next. It
// mixes accepted forms on purpose: a URL with a path, URLs with ports, and an upper-case key that
// must come back as kKey. extra_ca_file is left out because it would need a real file once the
// reader is used.
boost::json::object good_config() {
  return {{"official_api_url", "https://api.tavo.example"},
          {"official_cloud_url", "https://cloud.tavo.example/base"},
          {"official_rc_centre_url", "https://rc.tavo.example:8443"},
          {"control_centre_origin", "https://cc.tavo.example"},
          {"authority_pubkey_hex", std::string(64, 'A')},
          {"offline_root_pubkey_hex", kRoot},
          {"clouds", boost::json::array{boost::json::object{{"base_url", "https://other.example:9443"},
                                                            {"authority_pubkey_hex", std::string(64, 'b')}}}}};
}

std::string text_of(const boost::json::object& o) { return boost::json::serialize(o); }

TEST(TrustConfig, AGoodFileGivesWhatItSays) {
  const auto got = parse_cloud_trust_config(text_of(good_config()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->official_api_url, "https://api.tavo.example");
  // Path and port survive parsing here, while control_centre_origin is held to a stricter rule
  // that refuses a path.
  EXPECT_EQ(got->official_cloud_url, "https://cloud.tavo.example/base");
  EXPECT_EQ(got->official_rc_centre_url, "https://rc.tavo.example:8443");
  EXPECT_EQ(got->control_centre_origin, "https://cc.tavo.example");
  EXPECT_EQ(got->authority_pubkey_hex, kKey);  // lower-cased
  EXPECT_EQ(got->offline_root_pubkey_hex, kRoot);
  ASSERT_EQ(got->clouds.size(), 1U);
  EXPECT_EQ(got->clouds[0], (TrustedCloud{"https://other.example:9443", std::string(64, 'b')}));
  EXPECT_TRUE(got->extra_ca_file.empty());

  // The optional fields may be left out: no extra anchors, no other clouds, the built-in root.
  auto minimal = good_config();
  minimal.erase("offline_root_pubkey_hex");
  minimal.erase("clouds");
  const auto small = parse_cloud_trust_config(text_of(minimal));
  ASSERT_TRUE(small) << small.error();
  EXPECT_TRUE(small->offline_root_pubkey_hex.empty());
  EXPECT_TRUE(small->clouds.empty());
}

TEST(TrustConfig, EachBrokenFieldIsNamed) {
  // One change to a valid configuration and the refusal it must cause, without the common prefix.
  struct Case {
    const char* what;
    std::function<void(boost::json::object&)> change;
    std::string error;
  };
  // The value is converted to JSON when the table is built and kept by copy in the returned
  // function, so it does not depend on the argument living on. set("official_api_url", 5), for
  // example, stores a number where a string is required.
  const auto set = [](const char* key, const auto& given) {
    return [key, v = boost::json::value_from(given)](boost::json::object& o) { o[key] = v; };
  };
  const auto erase = [](const char* key) { return [key](boost::json::object& o) { o.erase(key); }; };
  // Replaces the whole list with a single entry, which is why the expected texts all point at
  // clouds[0].
  const auto cloud = [](boost::json::object entry) {
    return [entry](boost::json::object& o) { o["clouds"] = boost::json::array{entry}; };
  };
  const Case cases[] = {
      {"missing api url", erase("official_api_url"), "official_api_url: is missing"},
      {"missing origin", erase("control_centre_origin"), "control_centre_origin: is missing"},
      {"missing key", erase("authority_pubkey_hex"), "authority_pubkey_hex: is missing"},
      {"http scheme", set("official_api_url", "http://api.tavo.example"), "official_api_url: must use https://"},
      {"wrong scheme", set("official_cloud_url", "ftp://cloud.tavo.example"),
       "official_cloud_url: must be \"https://\" and a host"},
      {"no scheme", set("official_rc_centre_url", "rc.tavo.example"),
       "official_rc_centre_url: must be \"https://\" and a host"},
      {"upper-case scheme", set("official_api_url", "HTTPS://api.tavo.example"),
       "official_api_url: must be \"https://\" and a host"},
      {"host missing", set("official_api_url", "https://"), "official_api_url: has no host"},
      {"host missing, port", set("official_api_url", "https://:443"), "official_api_url: has no host"},
      {"user info", set("official_api_url", "https://u:p@api.tavo.example"), "official_api_url: must not carry user info"},
      {"query", set("official_api_url", "https://api.tavo.example/?k=v"),
       "official_api_url: must not carry a query or fragment"},
      {"white space", set("official_api_url", " https://api.tavo.example"),
       "official_api_url: must be \"https://\" and a host"},
      {"origin with path", set("control_centre_origin", "https://cc.tavo.example/app"),
       "control_centre_origin: must be an origin (\"https://\" and a host, no path)"},
      {"not a string", set("official_api_url", 5), "official_api_url: must be a string"},
      {"short key", set("authority_pubkey_hex", std::string(63, 'a')),
       "authority_pubkey_hex: must be 64 hexadecimal digits"},
      {"bad hex", set("authority_pubkey_hex", std::string(63, 'a') + "g"),
       "authority_pubkey_hex: must be 64 hexadecimal digits"},
      {"key with blanks", set("authority_pubkey_hex", " " + kKey),
       "authority_pubkey_hex: must be 64 hexadecimal digits"},
      {"bad root", set("offline_root_pubkey_hex", "xyz"), "offline_root_pubkey_hex: must be 64 hexadecimal digits"},
      {"relative CA file", set("extra_ca_file", "ca.pem"), "extra_ca_file: must be an absolute path"},
      {"unknown field", set("authority_pubkey", kKey), "authority_pubkey: is not a known field"},
      {"clouds not a list", set("clouds", "https://x.example"), "clouds: must be a list"},
      {"cloud without key", cloud({{"base_url", "https://x.example"}}), "clouds[0].authority_pubkey_hex: is missing"},
      {"cloud over http", cloud({{"base_url", "http://x.example"}, {"authority_pubkey_hex", kKey}}),
       "clouds[0].base_url: must use https://"},
      {"cloud bad key", cloud({{"base_url", "https://x.example"}, {"authority_pubkey_hex", "00"}}),
       "clouds[0].authority_pubkey_hex: must be 64 hexadecimal digits"},
      {"cloud extra field", cloud({{"base_url", "https://x.example"}, {"authority_pubkey_hex", kKey}, {"k", 1}}),
       "clouds[0].k: is not a known field"},
      {"cloud not an object", set("clouds", boost::json::array{1}), "clouds[0]: must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = good_config();
    c.change(config);
    const auto got = parse_cloud_trust_config(text_of(config));
    ASSERT_FALSE(got);
    // The whole text is compared, so each case must break exactly the rule it names; a second
    // fault reported first would fail here.
    EXPECT_EQ(got.error(), "CLOUD_CONFIG_INVALID: " + c.error);
  }
}

TEST(TrustConfig, TextsThatAreNoConfigurationAreRefused) {
  const std::string good = text_of(good_config());
  // Raw text is needed because a boost::json::object can hold neither broken syntax nor a repeated
  // key. Only the start of the error is compared, leaving whatever follows it open. In the
  // repeated-field case, good.substr(1) drops the opening brace, so the joined text is one object
  // with official_api_url in it twice.
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"", "CLOUD_CONFIG_INVALID: EOF while parsing"},
      {"{\"official_api_url\": ", "CLOUD_CONFIG_INVALID: EOF while parsing"},
      {"[]", "CLOUD_CONFIG_INVALID: the configuration must be a JSON object"},
      {good + "{}", "CLOUD_CONFIG_INVALID: trailing characters"},
      // A repeated field could make two readers disagree on which value counts.
      {"{\"official_api_url\":\"https://a.example\"," + good.substr(1), "CLOUD_CONFIG_INVALID: official_api_url: is repeated"},
      {"{\"clouds\":[[[[[[[[[[[[]]]]]]]]]]]]}", "CLOUD_CONFIG_INVALID: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_cloud_trust_config(c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
  }
  // The same cloud twice, written differently.
  auto twice = good_config();
  // Host case and the trailing slash are ignored when entries are compared, so both name one
  // cloud. Their keys differ, so accepting both would leave it unclear which key counts. The
  // refusal names the later entry, clouds[1].
  twice["clouds"] = boost::json::array{
      boost::json::object{{"base_url", "https://Other.example/"}, {"authority_pubkey_hex", kKey}},
      boost::json::object{{"base_url", "https://other.example"}, {"authority_pubkey_hex", std::string(64, 'b')}}};
  const auto got = parse_cloud_trust_config(text_of(twice));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "CLOUD_CONFIG_INVALID: clouds[1].base_url: names a cloud listed before");
}

class TrustConfigFile : public ::testing::Test {
 protected:
  // The chmod after writing sets the exact mode whatever the umask is; without it a case such as
  // 0620 could lose the very bit it is testing.
  std::filesystem::path write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto p = dir_ / name;
    test::put_file(p, text);
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If the
  // file is read after all, an empty string comes back, so error() is not called on a success and
  // the caller's comparison fails too.
  std::string refusal(const std::filesystem::path& p) {
    const auto got = read_cloud_trust_config_file(p);
    EXPECT_FALSE(got);
    return got ? std::string() : got.error();
  }
  test::TempDir dir_{"tavo-trust-config"};
};

TEST_F(TrustConfigFile, ReadsAGoodFileWithItsAnchors) {
  test::TestCa ca;
  const auto pem = write("ca.pem", ca.root_pem(), 0644);
  auto config = good_config();
  // Must be absolute; the parser refuses a bare "ca.pem".
  config["extra_ca_file"] = pem.string();
  // Readable by others is fine: nothing in it is secret; only writing is restricted.
  const auto got = read_cloud_trust_config_file(write("cloud.json", text_of(config), 0644));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->extra_ca_file, pem.string());
  EXPECT_EQ(got->authority_pubkey_hex, kKey);
}

TEST_F(TrustConfigFile, FilesThatMayBeSomeoneElsesAreRefused) {
  const std::string good = text_of(good_config());
  // Builds the start of a refusal about the configuration file itself: prefix, full path, then the
  // rule is appended.
  const auto at = [&](const char* name) { return "CLOUD_CONFIG_INVALID: " + (dir_ / name).string() + ": "; };
  // Each mode sets a single foreign write bit, 0620 for the group and 0602 for others, so either
  // one must be enough to refuse.
  EXPECT_EQ(refusal(write("group.json", good, 0620)), at("group.json") + "is writable by group or others");
  EXPECT_EQ(refusal(write("others.json", good, 0602)), at("others.json") + "is writable by group or others");
  // One byte over the limit, 65537 blanks. Blanks are not JSON either, so getting the size text
  // shows that size is judged before the content is parsed.
  EXPECT_EQ(refusal(write("big.json", std::string(kMaxTrustConfigBytes + 1, ' '))), at("big.json") + "is larger than 64 KiB");
  std::filesystem::create_directory(dir_ / "dir.json");
  EXPECT_EQ(refusal(dir_ / "dir.json"), at("dir.json") + "is not a regular file");
  // The target is a good file that reads under its own name further down, so only the link can be
  // the reason for the refusal.
  std::filesystem::create_symlink(write("real.json", good), dir_ / "link.json");
  EXPECT_EQ(refusal(dir_ / "link.json"), at("link.json") + "is a symbolic link");
  // Nobody writes to this FIFO. An ordinary blocking open for reading would wait for a writer, so
  // the reader has to find out the file type without hanging.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(refusal(dir_ / "fifo.json"), at("fifo.json") + "is not a regular file");
  EXPECT_EQ(refusal(dir_ / "none.json"), at("none.json") + "No such file or directory");
  // The good file itself reads.
  EXPECT_TRUE(read_cloud_trust_config_file(dir_ / "real.json"));
  // The size rule holds at its bound: 64 KiB of valid JSON reads.
  std::string padded = good;
  // The blanks go just before the closing brace, where JSON allows them, and bring the total to
  // exactly the limit: a text of 600 bytes would get 65536 - 600 = 64936 blanks.
  padded.insert(padded.size() - 1, std::string(kMaxTrustConfigBytes - padded.size(), ' '));
  EXPECT_TRUE(read_cloud_trust_config_file(write("bound.json", padded)));
}

TEST_F(TrustConfigFile, AFileOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const auto p = write("theirs.json", text_of(good_config()));
  // Any owner other than the running user, root here, would do; the file keeps its good content
  // and its 0600 mode, so ownership is the only fault.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(p), "CLOUD_CONFIG_INVALID: " + p.string() + ": is owned by another user");
  // Root's own file is accepted for any user.
  ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
  EXPECT_TRUE(read_cloud_trust_config_file(p));
}

TEST_F(TrustConfigFile, AnchorsThatHoldNoCertificateAreRefused) {
  // An empty file and a PEM frame around text that does not decode: both pass the file checks and
  // fail only when certificates are looked for. The match stops after the PEM path because the
  // reason behind it may differ.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"empty.pem", ""}, {"junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"}}) {
    SCOPED_TRACE(name);
    auto config = good_config();
    config["extra_ca_file"] = write(name, content).string();
    const auto error = refusal(write("cloud.json", text_of(config)));
    EXPECT_TRUE(error.starts_with("CLOUD_CONFIG_INVALID: extra_ca_file: " + (dir_ / name).string() + ": ")) << error;
  }
  auto config = good_config();
  // A CA file that does not exist refuses the whole configuration; it is not treated as having no
  // extra anchors.
  config["extra_ca_file"] = (dir_ / "missing.pem").string();
  EXPECT_TRUE(refusal(write("cloud.json", text_of(config))).starts_with("CLOUD_CONFIG_INVALID: extra_ca_file: "));
}

// The anchors decide whom the cloud's, the relays' and the signalling's TLS trusts: they
// are held to the configuration file's own rules, and a FIFO named there refuses at once.
TEST_F(TrustConfigFile, AnchorsThatMayBeSomeoneElsesAreRefused) {
  test::TestCa ca;
  const auto real = write("real.pem", ca.root_pem(), 0644);
  std::filesystem::create_symlink(real, dir_ / "link.pem");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "dir.pem");
  std::string big = ca.root_pem();
  // Pads a valid certificate with line ends to one byte over the limit, so the size is the only
  // thing wrong with it.
  big += std::string(kMaxExtraCaBytes + 1 - big.size(), '\n');
  struct Case {
    std::filesystem::path pem;
    std::string rule;
  };
  // The files are written while the table is built, so all of them exist before the loop starts.
  // Apart from the missing file, the cases that have content hold a valid certificate and differ
  // from real.pem only in mode, file type or size.
  const Case cases[] = {
      {write("group.pem", ca.root_pem(), 0664), "is writable by group or others"},
      {write("others.pem", ca.root_pem(), 0646), "is writable by group or others"},
      {dir_ / "link.pem", "is a symbolic link"},
      {dir_ / "fifo.pem", "is not a regular file"},
      {dir_ / "dir.pem", "is not a regular file"},
      {write("big.pem", big, 0644), "is larger than 1 MiB"},
      {dir_ / "none.pem", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pem.string());
    auto config = good_config();
    config["extra_ca_file"] = c.pem.string();
    // The field name comes before the PEM path and the configuration file's own path does not
    // appear, so a maintainer can tell which of the two files was refused.
    EXPECT_EQ(refusal(write("cloud.json", text_of(config))),
              "CLOUD_CONFIG_INVALID: extra_ca_file: " + c.pem.string() + ": " + c.rule);
  }
  // The same file as a plain, unshared one reads.
  auto config = good_config();
  // real.pem is also the target of link.pem, which confirms that the link case failed because of
  // the link.
  config["extra_ca_file"] = real.string();
  EXPECT_TRUE(read_cloud_trust_config_file(write("cloud.json", text_of(config))));
}

TEST_F(TrustConfigFile, AnchorsOwnedByAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  test::TestCa ca;
  const auto pem = write("theirs.pem", ca.root_pem(), 0644);
  // Only the CA file changes hands; the configuration naming it still belongs to the running user.
  ASSERT_EQ(::chown(pem.c_str(), 65534, 65534), 0);
  auto config = good_config();
  config["extra_ca_file"] = pem.string();
  const auto p = write("cloud.json", text_of(config));
  EXPECT_EQ(refusal(p), "CLOUD_CONFIG_INVALID: extra_ca_file: " + pem.string() + ": is owned by another user");
  ASSERT_EQ(::chown(pem.c_str(), 0, 0), 0);
  // The same configuration reads once the owner is put back, so the earlier refusal is not
  // remembered.
  EXPECT_TRUE(read_cloud_trust_config_file(p));
}

TEST(TrustConfigPath, TheFlagWinsOverTheEnvironment) {
  // The first argument is the command-line flag, the second the environment's value. The result is
  // an optional path inside a success or error: having no path at all is a success holding
  // nullopt, not an error.
  EXPECT_EQ(cloud_config_path(std::string("/a.json"), "/b.json").value(), std::filesystem::path("/a.json"));
  EXPECT_EQ(cloud_config_path(std::nullopt, "/b.json").value(), std::filesystem::path("/b.json"));
  // An empty environment value counts the same as an unset one.
  EXPECT_EQ(cloud_config_path(std::nullopt, "").value(), std::nullopt);
  EXPECT_EQ(cloud_config_path(std::nullopt, nullptr).value(), std::nullopt);
  // An empty flag is an error and does not fall back to "/b.json": a flag given without a name
  // must not quietly select another file.
  const auto empty_flag = cloud_config_path(std::string(), "/b.json");
  ASSERT_FALSE(empty_flag);
  EXPECT_EQ(empty_flag.error(), "CLOUD_CONFIG_INVALID: --cloud-config needs a file name");
}

}  // namespace
}  // namespace tavo::remote::cloud::trust_config_tests

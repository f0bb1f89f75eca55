/*
 * Pins down the exact text the record writers produce, byte for byte. The compact form keeps the
 * members in a fixed order of its own, while the form built through a JSON value has its keys in
 * alphabetical order. The checks also settle which members disappear when empty. The stream source
 * test does the same for a variant, whose active alternative decides the tag and the fields that
 * follow it.
 */
#include "proto/records/entries.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>

#include "json/writer.hpp"
#include "proto/records/record_forms.hpp"
#include "proto/records/discovery_beacon.hpp"
#include "proto/records/stream_source.hpp"

namespace tavo::proto::records {
namespace {

using records_test::text_of;
using records_test::sorted_of;

TEST(EntryWriters, OmissionRulesAndKeyOrders) {
  // The empty fourth path must vanish from the output instead of appearing as null. Once it is set
  // below, it shows up in its own place between `downloads` and `temp`, not at the end.
  KnownUserPaths paths{"/home/a", "/home/a/Desktop", "/home/a/Downloads", std::nullopt, "/tmp"};
  EXPECT_EQ(records_test::text_of(paths),
            R"({"home":"/home/a","desktop":"/home/a/Desktop","downloads":"/home/a/Downloads","temp":"/tmp"})");
  paths.documents = "/home/a/Documents";
  EXPECT_EQ(records_test::text_of(paths),
            R"({"home":"/home/a","desktop":"/home/a/Desktop","downloads":"/home/a/Downloads",)"
            R"("documents":"/home/a/Documents","temp":"/tmp"})");
  EXPECT_EQ(records_test::sorted_of(paths),
            R"({"desktop":"/home/a/Desktop","documents":"/home/a/Documents",)"
            R"("downloads":"/home/a/Downloads","home":"/home/a","temp":"/tmp"})");
  // The indented form uses two spaces per level, one space after each colon and no newline after
  // the closing brace, with the same member order as the compact form.
  EXPECT_EQ(json::write_record_text_indented(paths),
            "{\n  \"home\": \"/home/a\",\n  \"desktop\": \"/home/a/Desktop\",\n"
            "  \"downloads\": \"/home/a/Downloads\",\n  \"documents\": \"/home/a/Documents\",\n"
            "  \"temp\": \"/tmp\"\n}");

  // The last member is an empty optional, so the text ends with the orientation.
  RemoteAppEntry app{"com.x", "X", "1.0", false, "portrait", std::nullopt};
  EXPECT_EQ(records_test::text_of(app),
            R"({"package_name":"com.x","label":"X","version_name":"1.0","is_game":false,)"
            R"("recommended_orientation":"portrait"})");

  // Empty texts are left out of a node, but false flags are still written, as `focused` shows. The
  // bounds may be negative, and 255 is the largest depth the reader takes.
  UiNodeSummary node{"n1", "button", "", "", {-5, 10, 0, -1}, true, false, true, 255};
  EXPECT_EQ(records_test::text_of(node),
            R"({"id":"n1","role":"button","bounds":[-5,10,0,-1],"enabled":true,"focused":false,)"
            R"("clickable":true,"depth":255})");
  node.title = "OK";
  // With `title` set, `bounds` must follow it directly, which also proves that the other empty
  // text is still left out.
  EXPECT_NE(records_test::text_of(node).find(R"("role":"button","title":"OK","bounds")"), std::string::npos);

  // An empty entry list is written as `[]`, unlike the missing parent path, which drops its key. A
  // consumer can therefore count on `entries` being there.
  RemoteFilesListing top{"local", "/", std::nullopt, {}};
  EXPECT_EQ(records_test::text_of(top), R"({"target_id":"local","current_path":"/","entries":[]})");
  top.parent_path = "/srv";
  top.entries.push_back({"a.txt", "/srv/a.txt", false, 3, 0});
  // Alphabetical order holds inside the nested entry as well, not just at the top level.
  EXPECT_EQ(records_test::sorted_of(top),
            R"({"current_path":"/","entries":[{"is_dir":false,"modified_ms":0,"name":"a.txt",)"
            R"("path":"/srv/a.txt","size_bytes":3}],"parent_path":"/srv","target_id":"local"})");
}

TEST(EntryWriters, BeaconWithAndWithoutAccountHint) {
  // 65535 is the upper end of the port range. The hint is empty, so no key is written for it; when
  // set below, it must come last.
  LanDiscoveryBeacon beacon{1, "dev-1", "Desk", "linux", 65535, true, 2, 1, std::nullopt};
  EXPECT_EQ(records_test::text_of(beacon),
            R"({"protocol_version":1,"host_id":"dev-1","host_name":"Desk","platform":"linux",)"
            R"("trp_port":65535,"requires_pin":true,"target_count":2,"running_count":1})");
  beacon.account_id_hint = "0123456789abcdef";
  EXPECT_TRUE(records_test::text_of(beacon).ends_with(R"("running_count":1,"account_id_hint":"0123456789abcdef"})"));
}

TEST(StreamSource, TagThenTheVariantsFields) {
  struct Case {
    StreamSourceId id;
    std::string_view text;
    std::string_view sorted;
  };
  // The compact text puts the `source` tag first, then the fields of the alternative. In the
  // sorted form the tag is a key like the others: it falls behind `display_id` and `package_name`,
  // but stays ahead of `window_id`, so the window case has the same text in both forms.
  const Case cases[] = {
      {{StreamSourceId::AndroidVirtualApp{"com.x", 2}},
       R"({"source":"android_virtual_app","package_name":"com.x","display_id":2})",
       R"({"display_id":2,"package_name":"com.x","source":"android_virtual_app"})"},
      {{StreamSourceId::DesktopWindow{4242}}, R"({"source":"desktop_window","window_id":4242})",
       R"({"source":"desktop_window","window_id":4242})"},
      {{StreamSourceId::DesktopMonitor{1}}, R"({"source":"desktop_monitor","monitor_index":1})",
       R"({"monitor_index":1,"source":"desktop_monitor"})"},
  };
  for (const auto& c : cases) {
    std::string text;
    write_stream_source_text(text, c.id);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(boost::json::serialize(write_stream_source(c.id)), c.sorted);
  }
}

}  // namespace
}  // namespace tavo::proto::records

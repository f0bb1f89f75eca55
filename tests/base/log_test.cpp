#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::log {
namespace {

struct Seen {
  Level level;
  std::string target;
  std::vector<std::string> fields;  // "name:kind:text-or-number"
};

class RecordingReceiver final : public Receiver {
 public:
  bool enabled(Level level, std::string_view target) const noexcept override {
    return level >= Level::info && target != "quiet";
  }
  void receive(const Event& e) noexcept override {
    Seen s{e.level, std::string(e.target), {}};
    for (const Field& f : e.fields) {
      std::string v;
      switch (f.value.kind()) {
        case Value::Kind::text: v = "text:" + std::string(f.value.as_text()); break;
        case Value::Kind::debug_text: v = "debug:" + std::string(f.value.as_text()); break;
        case Value::Kind::i64: v = "i64:" + std::to_string(f.value.as_i64()); break;
        case Value::Kind::u64: v = "u64:" + std::to_string(f.value.as_u64()); break;
        case Value::Kind::f64: v = "f64:" + std::to_string(f.value.as_f64()); break;
        case Value::Kind::boolean: v = f.value.as_bool() ? "bool:true" : "bool:false"; break;
      }
      s.fields.push_back(std::string(f.name) + "=" + v);
    }
    seen.push_back(std::move(s));
  }
  std::vector<Seen> seen;
};

// The receiver is set once per process, so one test walks through the whole life.
TEST(LogFacade, HasNoReceiverThenExactlyOne) {
  int evaluated = 0;
  auto text = [&] {
    ++evaluated;
    return std::string("m");
  };
  EXPECT_FALSE(enabled(Level::error, "tavo::x"));
  TAVO_LOG(Level::error, "tavo::x", text());
  EXPECT_EQ(evaluated, 0);

  static RecordingReceiver receiver;
  static RecordingReceiver second;
  ASSERT_TRUE(set_receiver(receiver));
  EXPECT_FALSE(set_receiver(second));

  TAVO_LOG(Level::debug, "tavo::x", text());  // not wanted: arguments not evaluated
  TAVO_LOG(Level::warn, "quiet", text());
  EXPECT_EQ(evaluated, 0);

  const std::uint16_t port = 17582;
  TAVO_LOG(Level::warn, "tavo::net", "connected",
           {field("peer", "1.2.3.4"), field("port", port), field("delta", -3), field("ok", true),
            debug_field("name", "x")});
  // More fields than fit inline still arrive, in order.
  emit(Level::info, "tavo::many", "m",
       {field("a", 1), field("b", 2), field("c", 3), field("d", 4), field("e", 5), field("f", 6),
        field("g", 7), field("h", 8), field("i", 9)});
  ASSERT_EQ(receiver.seen.size(), 2u);
  EXPECT_EQ(receiver.seen[0].level, Level::warn);
  EXPECT_EQ(receiver.seen[0].target, "tavo::net");
  EXPECT_EQ(receiver.seen[0].fields,
            (std::vector<std::string>{"message=text:connected", "peer=text:1.2.3.4", "port=u64:17582",
                                      "delta=i64:-3", "ok=bool:true", "name=debug:x"}));
  ASSERT_EQ(receiver.seen[1].fields.size(), 10u);
  EXPECT_EQ(receiver.seen[1].fields.back(), "i=i64:9");
  EXPECT_TRUE(second.seen.empty());
}

}  // namespace
}  // namespace tavo::log

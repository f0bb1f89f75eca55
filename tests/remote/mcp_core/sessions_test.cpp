#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <thread>

#include "base/runtime.hpp"
#include "remote/mcp_core/engine.hpp"
#include "remote/mcp_core/fake_hosts.hpp"
#include "remote/mcp_core/json_text.hpp"
#include "remote/mcp_core/tool.hpp"
#include "remote/vault/mcp_policy.hpp"
#include "support/temp_dir.hpp"

namespace tavo::remote::mcp_core {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Mode = McpControlMode;
using Holder = McpControlHolder;

class SessionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<McpAdapterEngine> engine(bool allow = true, bool paused = false) {
    EXPECT_TRUE(vault::save_mcp_local_policy(dir_.path(), {false, allow, paused}));
    McpEngineOptions options;
    options.monotonic_clock = [this] { return now_.load(); };
    return McpAdapterEngine::create(hosts_, std::move(options));
  }
  void advance(Clock::duration d) { now_.store(now_.load() + d); }
  static std::string error_of(const McpResult<McpSessionTriad>& r) {
    return r ? "ok " + compact_json(r->to_json()) : r.error().code + ": " + r.error().message;
  }

  std::atomic<Clock::time_point> now_{Clock::time_point{} + 1000h};
  test::TempDir dir_{"tavo-mcp-sessions"};
  std::shared_ptr<test::FakeMcpHosts> hosts_ = std::make_shared<test::FakeMcpHosts>(dir_.path());
};

TEST_F(SessionsTest, UnknownHostsReadTheDefaultWithoutJoiningTheTable) {
  auto e = engine();
  EXPECT_EQ(e->sessions().triad_for("h"), McpSessionTriad{});
  EXPECT_EQ(compact_json(e->sessions().triad_for("h").to_json()),
            R"({"epoch":1,"holder":"none","mode":"view","paused":false})");
  EXPECT_FALSE(e->has_active_bound_session("h"));
  EXPECT_TRUE(e->ui_list_control_states().empty());
  e->sessions().ui_bump_epoch("h");
  EXPECT_EQ(e->sessions().triad_for("h").epoch, 2u);
  EXPECT_EQ(e->sessions().triad_for(" h").epoch, 1u) << "session keys are exact";
}

TEST_F(SessionsTest, HumanInputRaisesTheEpochOnlyInOperateAndAtMostTwiceASecond) {
  auto e = engine();
  e->note_human_input("h");
  EXPECT_EQ(e->sessions().triad_for("h").epoch, 1u) << "view: nothing an agent acts on";
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("h", Mode::background, std::nullopt, std::nullopt));
  e->note_human_input("h");
  EXPECT_EQ(e->sessions().triad_for("h").epoch, 1u) << "background: no screen tokens in use";
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("h", Mode::operate, std::nullopt, std::nullopt));
  e->note_human_input(" h ");
  EXPECT_EQ(e->sessions().triad_for("h").epoch, 2u);
  advance(499ms);
  e->note_human_input("h");
  EXPECT_EQ(e->sessions().triad_for("h").epoch, 2u) << "a burst of input raises it once";
  advance(1ms);
  e->note_human_input("h");
  EXPECT_EQ(e->sessions().triad_for("h").epoch, 3u);
  e->note_human_input("other");
  EXPECT_EQ(e->sessions().triad_for("other").epoch, 1u);
}

TEST_F(SessionsTest, LeaseLengthsAreClampedAndOnlyOutOfView) {
  auto e = engine();
  struct Case {
    Mode mode;
    std::optional<std::uint64_t> ttl;
    std::optional<std::uint64_t> remaining;
  };
  const Case cases[] = {
      {Mode::operate, 50, 100},           {Mode::operate, 1, 100},
      {Mode::background, 90'000'000, 86'400'000}, {Mode::operate, 86'400'000, 86'400'000},
      {Mode::operate, 0, std::nullopt},   {Mode::operate, std::nullopt, std::nullopt},
      {Mode::view, 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(control_mode_name(c.mode)) + " " + (c.ttl ? std::to_string(*c.ttl) : "none"));
    ASSERT_TRUE(
        e->sessions().apply_control_mode_and_lease("h", Mode::operate, 60'000, Mode::background));  // an earlier lease
    const auto t = e->sessions().apply_control_mode_and_lease("h", c.mode, c.ttl, std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode, c.mode);
    EXPECT_EQ(t->holder, c.mode == Mode::view ? Holder::none : Holder::agent);
    EXPECT_EQ(t->mode_lease_remaining_ms, c.remaining);
    EXPECT_EQ(t->fallback_mode, c.remaining ? std::optional(Mode::view) : std::nullopt);
    EXPECT_EQ(t->epoch, 1u) << "mode changes keep the epoch";
  }
}

TEST_F(SessionsTest, SlidingChecksKeepALeaseAliveAndActiveStepsDoNot) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("slid", Mode::operate, 10'000, Mode::background));
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("step", Mode::operate, 10'000, Mode::background));
  for (int i = 0; i < 4; ++i) {
    advance(5s);
    const auto slid = e->sessions().require_operate_mode("slid");
    ASSERT_TRUE(slid) << error_of(slid);
    EXPECT_EQ(slid->mode_lease_remaining_ms, 10'000u) << "a slide restarts the whole period";
    const auto step = e->sessions().require_operate_mode_active_step("step");
    if (i == 0) {
      ASSERT_TRUE(step);
      EXPECT_EQ(step->mode_lease_remaining_ms, 5'000u);
    } else {
      EXPECT_EQ(error_of(step),
                "MODE_BACKGROUND_NO_GUI: session is in 'background' mode to avoid disturbing the human user's mouse, "
                "keyboard, clipboard, or screen; call tavo_set_mode(mode='operate') if GUI control is intended");
    }
  }
  const auto fell = e->sessions().triad_for("step");
  EXPECT_EQ(fell.holder, Holder::agent) << "background keeps the agent holding";
  EXPECT_EQ(fell.mode_lease_remaining_ms, std::nullopt);
  EXPECT_EQ(fell.epoch, 1u) << "expiry keeps the epoch";

  advance(1500us);
  const auto [read, remaining] = e->sessions().effective_triad_and_lease("slid", false);
  EXPECT_EQ(remaining, 9998u) << "truncated to whole milliseconds";
  EXPECT_EQ(read.mode_lease_remaining_ms, remaining);
}

TEST_F(SessionsTest, ALeaseExpiringWhilePausedLeavesTheHumanHolding) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("h", Mode::operate, 100, std::nullopt));
  const auto paused = e->ui_set_human_pause(" h ", true);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->epoch, 2u);
  advance(100ms);
  const auto t = e->sessions().triad_for("h");
  EXPECT_EQ(t.mode, Mode::view);
  EXPECT_EQ(t.holder, Holder::human);
  EXPECT_EQ(t.epoch, 2u);
  EXPECT_TRUE(e->has_active_bound_session("h")) << "paused";
  const auto resumed = e->ui_set_human_pause("h", false);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->holder, Holder::none);
  EXPECT_EQ(resumed->epoch, 3u);
}

TEST_F(SessionsTest, ModeChecksAndTheirRefusals) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("bg", Mode::background, std::nullopt, std::nullopt));
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("op", Mode::operate, std::nullopt, std::nullopt));
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("paused", Mode::operate, std::nullopt, std::nullopt));
  e->ui_set_human_pause("paused", true);
  const std::string view_operate =
      "MODE_VIEW_ONLY: session is currently in 'view' mode; call tavo_set_mode with mode='operate' first";
  const std::string view_background =
      "MODE_VIEW_ONLY: session is currently in 'view' mode; call tavo_set_mode with mode='background' (or "
      "mode='operate') first";
  const std::string paused_op =
      "PAUSED_BY_HUMAN: human user paused AI operation on this host; wait for human resume in TaVo Remote UI";
  const std::string paused_access = "PAUSED_BY_HUMAN: human user paused AI access on this host";
  struct Case {
    std::string host;
    std::string not_paused, operate, background;
  };
  const Case cases[] = {
      {"view", "", view_operate, view_background},
      {"bg", "", "MODE_BACKGROUND_NO_GUI", ""},
      {"op", "", "", ""},
      {"paused", paused_access, paused_op, paused_op},
  };
  auto outcome = [](const McpResult<McpSessionTriad>& r) {
    return r ? std::string() : r.error().code + ": " + r.error().message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(outcome(e->sessions().require_not_paused(c.host)), c.not_paused);
    EXPECT_TRUE(outcome(e->sessions().require_operate_mode(c.host)).starts_with(c.operate));
    EXPECT_EQ(outcome(e->sessions().require_operate_mode(c.host)).empty(), c.operate.empty());
    EXPECT_EQ(outcome(e->sessions().require_background_or_operate_mode(c.host)), c.background);
  }
  const auto refused = e->sessions().apply_control_mode_and_lease("paused", Mode::view, std::nullopt, std::nullopt);
  EXPECT_EQ(error_of(refused),
            "PAUSED_BY_HUMAN: session is paused by human user; wait for human resume in TaVo Remote UI");
  EXPECT_EQ(error_of(e->sessions().apply_control_mode_and_lease("h", Mode::operate, 500, Mode::operate)),
            "INVALID_ARGUMENT: fallback_mode must be 'view' or 'background' (never 'operate')");
  EXPECT_EQ(e->sessions().triad_for("h"), McpSessionTriad{}) << "a refusal changes nothing";
  EXPECT_EQ(e->sessions().triad_for("paused").mode, Mode::operate);
}

TEST_F(SessionsTest, PerCallLease) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("bg", Mode::background, std::nullopt, std::nullopt));
  struct Case {
    const char* host;
    const char* arguments;
    std::string outcome;
  };
  const Case cases[] = {
      {"v", R"({"lease_mode":" operate "})", "operate agent"},
      {"v", R"({"lease_mode":"background"})", "background agent"},
      {"bg", R"({"lease_mode":"operate"})", "background agent"},
      {"v", R"({"lease_mode":"Operate"})", "INVALID_ARGUMENT: lease_mode must be 'background' or 'operate', got 'Operate'"},
      {"v", R"({"lease_mode":"view"})", "INVALID_ARGUMENT: lease_mode must be 'background' or 'operate', got 'view'"},
      {"v", R"({"lease_mode":"  "})",
       "MODE_VIEW_ONLY: session is currently in 'view' mode; call tavo_set_mode with mode='background' (or "
       "mode='operate') first"},
      {"v", R"({"lease_mode":3})",
       "MODE_VIEW_ONLY: session is currently in 'view' mode; call tavo_set_mode with mode='background' (or "
       "mode='operate') first"},
      {"bg", R"([])", "background agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = e->sessions().require_background_or_operate_with_call_lease(
        c.host, args_of(*find_mcp_tool("tavo_exec_command"), json::parse(c.arguments)).text("lease_mode"));
    const std::string got = r ? std::string(control_mode_name(r->mode)) + " " + std::string(control_holder_name(r->holder))
                              : r.error().code + ": " + r.error().message;
    EXPECT_EQ(got, c.outcome);
  }
  EXPECT_EQ(e->sessions().triad_for("v"), McpSessionTriad{}) << "nothing is stored";
  e->ui_set_human_pause("v", true);
  EXPECT_EQ(error_of(e->sessions().require_background_or_operate_with_call_lease("v", "operate")),
            "PAUSED_BY_HUMAN: human user paused AI access on this host");
}

TEST_F(SessionsTest, FallbackModeArgument) {
  struct Case {
    const char* arguments;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"fallback_mode":2})", "none"},
      {R"({"fallback_mode":"  "})", "none"},
      {R"({"fallback_mode":" view "})", "view"},
      {R"({"fallback_mode":"background"})", "background"},
      {R"({"fallback_mode":" operate"})", "INVALID_ARGUMENT: fallback_mode must be 'view' or 'background', got 'operate'"},
      {R"({"fallback_mode":"View"})", "INVALID_ARGUMENT: fallback_mode must be 'view' or 'background', got 'View'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = parse_optional_fallback_mode(
        args_of(*find_mcp_tool("tavo_set_mode"), json::parse(c.arguments)).text("fallback_mode"));
    EXPECT_EQ(r ? (*r ? std::string(control_mode_name(**r)) : "none") : r.error().code + ": " + r.error().message,
              c.outcome);
  }
}

TEST_F(SessionsTest, GlobalPauseCoversEveryHostAndIsStored) {
  auto e = engine();
  hosts_->add_connected("c1", {});
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("op", Mode::operate, 5000, std::nullopt));
  e->sessions().ui_bump_epoch("op");
  const auto global = e->ui_set_human_pause("  * ", true);
  ASSERT_TRUE(global) << global.error();
  EXPECT_EQ(compact_json(global->to_json()), R"({"epoch":2,"holder":"human","mode":"view","paused":true})");
  EXPECT_TRUE(e->ui_global_human_paused());
  EXPECT_EQ(vault::load_mcp_local_policy(dir_.path()), (vault::PersistedMcpLocalPolicy{false, true, true}));
  const auto op = e->sessions().triad_for("op");
  EXPECT_EQ(std::tuple(op.mode, op.paused, op.holder, op.epoch), std::tuple(Mode::operate, true, Holder::human, 3u));
  EXPECT_TRUE(e->sessions().triad_for("never").paused);
  EXPECT_EQ(
      error_of(e->sessions().apply_control_mode_and_lease("op", Mode::view, std::nullopt, std::nullopt)),
      "PAUSED_BY_HUMAN: all MCP sessions are globally paused by human user; wait for human resume in TaVo Remote UI");
  hosts_->add_connected("c2", {});  // connected after the pause: listed, without a row of its own
  const auto states = e->ui_list_control_states();
  std::vector<std::string> ids;
  for (const auto& s : states) ids.emplace_back(s.at("host_id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"__global__", "c1", "op", "c2"}));
  EXPECT_EQ(compact_json(states[2]),
            R"({"epoch":3,"holder":"human","host_id":"op","mode":"operate","mode_lease_remaining_ms":5000,"paused":true})");
  EXPECT_EQ(states[3].at("epoch"), 1);

  // The pause outlives the program; a new engine starts paused.
  auto restarted = McpAdapterEngine::create(hosts_);
  EXPECT_TRUE(restarted->sessions().triad_for("x").paused);
  EXPECT_EQ(restarted->ui_list_control_states().size(), 3u);

  e->reset_all_sessions();
  EXPECT_TRUE(e->ui_global_human_paused());
  const auto after = e->ui_list_control_states();
  ASSERT_EQ(after.size(), 3u) << "the global row plus the connected hosts";
  EXPECT_EQ(compact_json(after[0]), R"({"epoch":3,"holder":"human","host_id":"__global__","mode":"view","mode_lease_remaining_ms":null,"paused":true})");
  EXPECT_EQ(e->sessions().triad_for("op").epoch, 1u) << "rows start again at 1";

  const auto resumed = e->ui_set_human_pause("__global__", false);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_FALSE(resumed->paused);
  EXPECT_EQ(resumed->holder, Holder::none);
  EXPECT_EQ(vault::load_mcp_local_policy(dir_.path()), (vault::PersistedMcpLocalPolicy{false, true, false}));
  EXPECT_TRUE(e->ui_list_control_states().empty());
}

TEST_F(SessionsTest, ResumingGivesControlBackByMode) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("op", Mode::operate, std::nullopt, std::nullopt));
  for (const char* host : {"op", "view"}) {
    e->ui_set_human_pause(host, true);
    EXPECT_EQ(e->sessions().triad_for(host).holder, Holder::human);
  }
  EXPECT_EQ(e->ui_set_human_pause("op", false)->holder, Holder::agent);
  EXPECT_EQ(e->ui_set_human_pause("view", false)->holder, Holder::none);
  EXPECT_EQ(e->sessions().triad_for("op").mode, Mode::operate) << "a pause never changes the mode";
}

TEST_F(SessionsTest, SwitchingElevationOffReturnsEverySessionToView) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("op", Mode::operate, 60'000, std::nullopt));
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("bg", Mode::background, std::nullopt, std::nullopt));
  e->sessions().ui_bump_epoch("v");
  e->ui_set_allow_agent_operate(false);
  EXPECT_EQ(vault::load_mcp_local_policy(dir_.path()), (vault::PersistedMcpLocalPolicy{false, false, false}));
  for (const char* host : {"op", "bg"}) {
    SCOPED_TRACE(host);
    const auto t = e->sessions().triad_for(host);
    EXPECT_EQ(std::tuple(t.mode, t.holder, t.epoch, t.mode_lease_remaining_ms),
              std::tuple(Mode::view, Holder::none, 2u, std::optional<std::uint64_t>()));
  }
  EXPECT_EQ(e->sessions().triad_for("v").epoch, 2u) << "view sessions are not touched";
  EXPECT_EQ(error_of(e->sessions().require_background_or_operate_with_call_lease("bg", "background")),
            "PERM_VIEW_ONLY: human user locked this controller to View-Only mode in TaVo Remote settings; per-call "
            "lease_mode cannot elevate");
  EXPECT_EQ(error_of(e->sessions().apply_control_mode_and_lease("bg", Mode::background, std::nullopt, std::nullopt)),
            "PERM_VIEW_ONLY: human user locked this controller to View-Only mode in TaVo Remote settings; agent cannot "
            "self-elevate to background or operate");
  EXPECT_TRUE(e->sessions().apply_control_mode_and_lease("bg", Mode::view, std::nullopt, std::nullopt));
}

TEST_F(SessionsTest, BindingAndUnbinding) {
  auto e = engine();
  e->sessions().mark_host_bound("a");
  e->sessions().mark_host_bound("b");
  EXPECT_EQ(e->sessions().last_active_host(), "b");
  EXPECT_TRUE(e->has_active_bound_session(" a "));
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("b", Mode::operate, 1000, std::nullopt));
  e->ui_set_human_pause("b", true);  // epoch 2
  e->unmark_host_bound("  ");
  EXPECT_EQ(e->sessions().last_active_host(), "b");
  e->unmark_host_bound(" b ");
  EXPECT_EQ(e->sessions().last_active_host(), std::nullopt);
  const auto b = e->sessions().triad_for("b");
  EXPECT_EQ(std::tuple(b.mode, b.holder, b.epoch, b.mode_lease_remaining_ms),
            std::tuple(Mode::view, Holder::human, 3u, std::optional<std::uint64_t>()));
  EXPECT_TRUE(e->has_active_bound_session("b")) << "still paused";
  e->ui_set_human_pause("b", false);
  EXPECT_FALSE(e->has_active_bound_session("b"));

  // A background session keeps the host even after its lease ran out unread.
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("c", Mode::background, 100, std::nullopt));
  advance(1s);
  EXPECT_TRUE(e->has_active_bound_session("c"));

  e->reset_all_sessions();
  EXPECT_FALSE(e->has_active_bound_session("a"));
  EXPECT_EQ(e->sessions().last_active_host(), std::nullopt);
  EXPECT_TRUE(e->ui_list_control_states().empty());
}

TEST_F(SessionsTest, DeviceFieldsComeFromTheSession) {
  auto e = engine();
  ASSERT_TRUE(e->sessions().apply_control_mode_and_lease("h", Mode::background, 2000, Mode::background));
  const proto::records::KnownUserPaths live{"/home/u", "/home/u/Desktop", "/home/u/Downloads", std::nullopt, "/tmp"};
  struct Case {
    const char* host;
    const char* device;
    bool live_paths;
    const char* expected;
  };
  const Case cases[] = {
      {"h", R"({"host_id":"h"})", true,
       R"({"host_id":"h","known_paths":{"desktop":"/home/u/Desktop","downloads":"/home/u/Downloads","home":"/home/u","temp":"/tmp"},"mode":"background","mode_lease_remaining_ms":2000,"session_state":{"epoch":1,"fallback_mode":"background","holder":"agent","mode":"background","mode_lease_remaining_ms":2000,"paused":false}})"},
      {"", R"({"known_paths":{"home":"x"}})", false,
       R"({"known_paths":{"home":"x"},"mode":"view","mode_lease_remaining_ms":null,"session_state":{"epoch":1,"holder":"none","mode":"view","paused":false}})"},
      {"", R"({"targets":[{},{"capabilities":{"terminal":{"known_paths":null}}},{"capabilities":{"terminal":{"known_paths":{"home":"y"}}}}]})", false,
       R"({"known_paths":{"home":"y"},"mode":"view","mode_lease_remaining_ms":null,"session_state":{"epoch":1,"holder":"none","mode":"view","paused":false},"targets":[{},{"capabilities":{"terminal":{"known_paths":null}}},{"capabilities":{"terminal":{"known_paths":{"home":"y"}}}}]})"},
      {"", R"({"targets":"x"})", false,
       R"({"known_paths":null,"mode":"view","mode_lease_remaining_ms":null,"session_state":{"epoch":1,"holder":"none","mode":"view","paused":false},"targets":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto device = json::parse(c.device).as_object();
    e->sessions().enrich_device_session_fields(c.host, c.live_paths ? std::optional(live) : std::nullopt, device);
    EXPECT_EQ(compact_json(device), c.expected);
  }
}

TEST_F(SessionsTest, PauseAndResumeWakeTheWaitsOfTheirHost) {
  auto e = engine();
  auto runtime = *Runtime::create(1);
  // A watch that was poked before it waits ends that wait at once; one that was not sleeps
  // to its deadline (here: now).
  auto woken = [&](McpPauseWatch& watch) {
    return runtime->block_on([&]() -> boost::asio::awaitable<bool> { co_return co_await watch.wait_until(Clock::now()); }());
  };
  McpPauseWatch on_a(e->sessions().pause_signal(), " a ", runtime->executor());
  McpPauseWatch on_b(e->sessions().pause_signal(), "b", runtime->executor());
  e->ui_set_human_pause("a  ", true);
  EXPECT_TRUE(woken(on_a));
  EXPECT_FALSE(woken(on_b));
  EXPECT_FALSE(woken(on_a)) << "one change, one wake-up";
  e->ui_set_human_pause("", true);
  EXPECT_TRUE(woken(on_a));
  EXPECT_TRUE(woken(on_b));
  e->ui_set_human_pause("a", false);
  EXPECT_TRUE(woken(on_a));
  EXPECT_FALSE(woken(on_b));
}

}  // namespace
}  // namespace tavo::remote::mcp_core

namespace tavo::remote::mcp_core {
namespace {

// The human's switches, mode changes, checks and resets from several threads at once (the
// sanitizer builds watch the locks); afterwards every session still keeps the holder rule.
TEST_F(SessionsTest, ConcurrentChangesKeepEverySessionConsistent) {
  auto e = engine();
  hosts_->add_connected("a", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string host = t % 2 ? "a" : "b";
      for (int i = 0; i < 200; ++i) {
        switch ((i + t) % 6) {
          case 0:
            (void)e->sessions().apply_control_mode_and_lease(host, Mode::operate, 100, Mode::background);
            break;
          case 1:
            (void)e->sessions().require_operate_mode(host);
            break;
          case 2: e->ui_set_human_pause(i % 4 ? host : "", (i / 6) % 2 == 0); break;
          case 3:
            e->sessions().mark_host_bound(host);
            (void)e->ui_list_control_states();
            break;
          case 4: e->ui_set_allow_agent_operate(i % 5 != 0); break;
          default: advance(50ms); e->unmark_host_bound(host); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  e->ui_set_human_pause("", false);
  e->ui_set_allow_agent_operate(true);
  for (const char* host : {"a", "b"}) {
    e->ui_set_human_pause(host, false);
    const auto t = e->sessions().triad_for(host);
    EXPECT_EQ(t.holder, t.mode == Mode::view ? Holder::none : Holder::agent) << host;
  }
}

}  // namespace
}  // namespace tavo::remote::mcp_core

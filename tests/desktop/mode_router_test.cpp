#include "brightloom/desktop/mode_router.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/hybrid/hybrid_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/fake_engines.h"
#include "support/fake_hybrid_executors.h"
#include "support/temp_dir.h"
#include "support/trader_engine.h"

namespace brightloom {
namespace {

using testing::AccountBuilder;
using testing::FakeEngineSet;
using testing::FakeMt5;
using testing::MartingaleSide;

// The six fake engines on one fake terminal, with the router built on demand.
struct World {
  // The terminal comes first because the root folder and the engines are built from it. The router
  // is declared last and so destroyed first, while the engines it refers to still exist.
  FakeMt5 mt5;
  std::filesystem::path root = mt5.temp.path() / "root";
  FakeEngineSet engines{mt5, root};
  std::unique_ptr<ModeRouter> router;

  std::filesystem::path file() const { return active_mode_path(root); }
  void write_mode_file(const std::string& bytes) { testing::write_file(file(), bytes); }
  void write_mode(const std::string& mode) { write_mode_file("{\"active_mode\": \"" + mode + "\"}"); }
  std::string file_text() const { return testing::read_file(file()); }

  ModeRouter& start(const std::string& mode = "") {
    // The file has to be in place before the router is built, since construction takes the mode
    // from it. An empty argument leaves the file as the test prepared it, or absent.
    if (!mode.empty()) write_mode(mode);
    router = std::make_unique<ModeRouter>(root, engines.martingale, engines.pure_ai, &engines.exchange,
                                          &engines.martingale_exchange, &engines.hybrid, &engines.two_step);
    return *router;
  }
  // Only the two required engines.
  ModeRouter& start_minimal(const std::string& mode) {
    write_mode(mode);
    // The four optional engines are left out, which is how the tests reach the router's fallbacks
    // and its "not available" errors.
    router = std::make_unique<ModeRouter>(root, engines.martingale, engines.pure_ai);
    return *router;
  }

  void publish(AccountBuilder account) { mt5.service->set_account(std::move(account)); }
  // A heartbeat too old for the command-grade read.
  void go_offline() { mt5.service->publish_status(60.0); }
  // The router reads the settings on each call, so a change made here after start() takes effect
  // without rebuilding it.
  void set(keys::TextKey key, const std::string& value) { engines.config.set(key, value); }
};

// The error text of `action`, or "" when it returns normally.
std::string error_of(const std::function<void()>& action) {
  // Turning the outcome into a string lets one table hold both refusals and successes, and lets
  // the threaded test discard expected refusals. Anything not derived from std::exception still
  // escapes.
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

Json trader_block(std::int64_t positions, std::int64_t orders) {
  return Json{{"positions", positions}, {"orders", orders}, {"floating_profit", 0.0}};
}

// ---- active_mode.json ---------------------------------------------------------------------------------

TEST(ModeRouterFile, ReadsTheFileAndWritesItOnlyWhenUnreadable) {
  {
    SCOPED_TRACE("no file: pure_ai, created");
    World w;
    EXPECT_EQ(w.start().active_mode(), "pure_ai");
    EXPECT_EQ(w.file_text(), "{\n  \"active_mode\": \"pure_ai\"\n}");
    // The new content goes through a temporary file and a rename; none may be left behind after a
    // successful write.
    EXPECT_FALSE(std::filesystem::exists(w.file().parent_path() / "active_mode.tmp"));
  }
  {
    SCOPED_TRACE("byte-order mark");
    World w;
    w.write_mode_file("\xEF\xBB\xBF{\"active_mode\": \"hybrid\"}");
    EXPECT_EQ(w.start().active_mode(), "hybrid");
  }
  struct Case {
    const char* bytes;
    bool rewritten;
  };
  // All of these start as pure_ai, but the file is replaced only if it does not hold a JSON
  // object. An object with an unknown, missing or non-text mode keeps its bytes. Mode names are
  // case-sensitive, so "HYBRID" is unknown.
  for (const Case& c : {Case{"{\"active_mode\": \"HYBRID\"}", false}, Case{"{\"other\": 1}", false},
                        Case{"{\"active_mode\": 3}", false}, Case{"{not json", true}, Case{"[\"hybrid\"]", true},
                        Case{"\"hybrid\"", true}, Case{"", true}}) {
    SCOPED_TRACE(c.bytes);
    World w;
    w.write_mode_file(c.bytes);
    EXPECT_EQ(w.start().active_mode(), "pure_ai");
    EXPECT_EQ(w.file_text(), c.rewritten ? "{\n  \"active_mode\": \"pure_ai\"\n}" : c.bytes);
  }
}

TEST(ModeRouterFile, SwitchWritesBeforeTheModeChangesAndAFailedWriteKeepsTheOldMode) {
  World w;
  ModeRouter& router = w.start("pure_ai");

  // Switching to the active mode writes nothing.
  std::filesystem::remove(w.file());
  router.switch_mode("pure_ai");
  EXPECT_FALSE(std::filesystem::exists(w.file()));

  router.switch_mode("martingale");
  EXPECT_EQ(router.active_mode(), "martingale");
  EXPECT_EQ(read_active_mode(w.root), "martingale");
  EXPECT_FALSE(std::filesystem::exists(w.file().parent_path() / "active_mode.tmp"));

  // A non-empty folder in the file's place: the rename fails.
  std::filesystem::remove(w.file());
  // A regular file cannot be renamed over a folder, which makes the save fail. Since the save
  // precedes the change of mode, the router must still report martingale and route to its engine
  // afterwards, and the folder with its content must survive.
  std::filesystem::create_directories(w.file() / "inner");
  try {
    router.switch_mode("hybrid");
    FAIL() << "the failed write must reach the caller";
  } catch (const OSError& error) {
    EXPECT_STREQ(error.what(), "无法保存当前模式：data/active_mode.json写入失败（同名位置是一个文件夹），请检查数据目录");
  }
  EXPECT_EQ(router.active_mode(), "martingale");
  EXPECT_EQ(&router.controller(), &w.engines.martingale);
  EXPECT_TRUE(std::filesystem::is_directory(w.file() / "inner"));
}

TEST(ModeRouterFile, EngineLoopsReadTheModeLeniently) {
  World w;
  // The reader separates two cases: nullopt for no file or content that is no object, and an empty
  // string for an object without a mode.
  EXPECT_EQ(read_active_mode(w.root), std::nullopt);
  w.write_mode_file("\xEF\xBB\xBF{\"active_mode\": \"two_step\"}");
  EXPECT_EQ(read_active_mode(w.root), "two_step");
  w.write_mode_file("[1]");
  EXPECT_EQ(read_active_mode(w.root), std::nullopt);
  w.write_mode_file("{}");
  EXPECT_EQ(read_active_mode(w.root), "");
}

// ---- Construction and routing -----------------------------------------------------------------------

TEST(ModeRouterConstruction, SwitchesOffTheOtherModesWithoutSideEffects) {
  {
    SCOPED_TRACE("two-step start");
    World w;
    // All flags are on before the router exists, so whatever is off afterwards was switched off by
    // its construction.
    for (auto* engine : w.engines.all()) engine->set_enabled(true);
    w.start("two_step");
    EXPECT_FALSE(w.engines.martingale.is_enabled());
    EXPECT_FALSE(w.engines.martingale_exchange.is_enabled());
    EXPECT_FALSE(w.engines.pure_ai.is_enabled());
    EXPECT_FALSE(w.engines.exchange.is_enabled());
    // The two-step engine is stopped even though its own mode is starting, unlike the martingale
    // start below, which keeps the flags of its engines.
    EXPECT_EQ(w.engines.two_step.mode(), "IDLE");
    EXPECT_EQ(w.engines.two_step.message(), "2step已停止；现有仓位继续由券商SL/TP保护，不自动平仓");
    // The hybrid engine and its executors only lose their flags: a disable would record a safe
    // exit of the martingale executor that nobody asked for.
    EXPECT_EQ(w.engines.hybrid.operations(), std::vector<std::string>{"switch_off"});
    EXPECT_EQ(w.engines.hybrid_martingale.operations(), std::vector<std::string>{"switch_off"});
    EXPECT_EQ(w.engines.hybrid_trader.operations(), std::vector<std::string>{"switch_off"});
    // Flags only: nothing disabled, closed or saved on the martingale and trader engines.
    EXPECT_EQ(w.engines.martingale.operations(), std::vector<std::string>{"switch_off"});
    EXPECT_EQ(w.engines.pure_ai.operations(), std::vector<std::string>{"switch_off"});
    EXPECT_EQ(w.engines.martingale.mode(), "IDLE");
  }
  {
    SCOPED_TRACE("martingale start keeps the restored martingale flags");
    World w;
    for (auto* engine : w.engines.all()) engine->set_enabled(true);
    w.start("martingale");
    EXPECT_TRUE(w.engines.martingale.is_enabled());
    EXPECT_TRUE(w.engines.martingale_exchange.is_enabled());
    EXPECT_FALSE(w.engines.pure_ai.is_enabled());
    EXPECT_FALSE(w.engines.exchange.is_enabled());
    // The hybrid engine loses its flag through switch_off and not through disable, because a
    // disable has effects beyond the flag.
    EXPECT_EQ(w.engines.hybrid.count("disable"), 0u);
    EXPECT_EQ(w.engines.hybrid_martingale.count("disable"), 0u);
    EXPECT_EQ(w.engines.hybrid.count("switch_off"), 1u);
    EXPECT_EQ(w.engines.two_step.count("disable"), 0u);
  }
  {
    SCOPED_TRACE("hybrid start leaves the hybrid engine alone");
    World w;
    w.engines.hybrid.set_enabled(true);
    w.engines.pure_ai.set_enabled(true);
    w.start("hybrid");
    EXPECT_TRUE(w.engines.hybrid.is_enabled());
    EXPECT_TRUE(w.engines.hybrid.operations().empty());
    EXPECT_FALSE(w.engines.pure_ai.is_enabled());
  }
}

TEST(ModeRouterRouting, VenuesAreReadAfreshOnEveryCall) {
  World w;
  ModeRouter& router = w.start("martingale");
  EXPECT_EQ(&router.controller(), &w.engines.martingale);
  // Only the setting changes here, and the next controller() call already returns the other
  // engine. A cached choice would keep sending orders to the old venue.
  w.set(keys::martingale_venue, "exchange");
  EXPECT_EQ(&router.controller(), &w.engines.martingale_exchange);
  w.engines.martingale_exchange.set_state({{"mode", "ANALYZING"}, {"message", "交易所马丁分析中"}});
  w.engines.martingale_exchange.set_attributes({{"exchange_bridge", {{"symbol", "BTCUSDT"}}}});
  EngineState copy = router.state();
  EXPECT_EQ(copy.message, "交易所马丁分析中");
  EXPECT_EQ(copy.attributes["exchange_bridge"]["symbol"], "BTCUSDT");
  copy.record["mode"] = "CHANGED";  // a copy, never the live record
  EXPECT_EQ(router.state().mode, "ANALYZING");

  // An empty venue means MT5.
  w.set(keys::martingale_venue, "");
  EXPECT_EQ(&router.controller(), &w.engines.martingale);

  router.switch_mode("pure_ai");
  EXPECT_EQ(&router.controller(), &w.engines.pure_ai);
  w.set(keys::pure_ai_venue, "exchange");
  EXPECT_EQ(&router.controller(), &w.engines.exchange);
  router.switch_mode("hybrid");
  EXPECT_EQ(&router.controller(), &w.engines.hybrid);
  router.switch_mode("two_step");
  EXPECT_EQ(&router.controller(), &w.engines.two_step);

  // Without the optional engines, every mode falls back to the MT5 engines.
  World minimal;
  ModeRouter& bare = minimal.start_minimal("hybrid");
  minimal.set(keys::martingale_venue, "exchange");
  minimal.set(keys::pure_ai_venue, "exchange");
  // Hybrid has no engine here and the exchange venue has none either, so the MT5 trader is
  // returned. This fallback serves reading and display; enabling trading in such a mode is
  // refused, as the forwarding tests show.
  EXPECT_EQ(&bare.controller(), &minimal.engines.pure_ai);
  bare.switch_mode("martingale");
  EXPECT_EQ(&bare.controller(), &minimal.engines.martingale);
}

TEST(ModeRouterRouting, ModeCycleAndSettingsVenue) {
  // The cycle has four steps. A name that is not one of the modes, including a wrongly cased one
  // or an empty one, leads to martingale.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"martingale", "pure_ai"},
                                                                          {"pure_ai", "hybrid"},
                                                                          {"hybrid", "two_step"},
                                                                          {"two_step", "martingale"},
                                                                          {"HYBRID", "martingale"},
                                                                          {"", "martingale"}}) {
    EXPECT_EQ(next_mode(from), to) << from;
  }
  World w;
  EXPECT_TRUE(mt5_configuration_available(w.engines.config));
  EXPECT_EQ(settings_venue_for(w.engines.config), "mt5");
  w.set(keys::pure_ai_venue, "");
  EXPECT_EQ(settings_venue_for(w.engines.config), "mt5");
  w.set(keys::pure_ai_venue, "exchange");
  EXPECT_EQ(settings_venue_for(w.engines.config), "exchange");
  w.set(keys::pure_ai_venue, "mt5");
  // Removing the terminal's configuration folder makes MT5 count as not configured. The settings
  // then open on the exchange although the stored venue still says "mt5".
  std::filesystem::remove_all(w.root / "fake_mt5" / "data" / "config");
  EXPECT_FALSE(mt5_configuration_available(w.engines.config));
  EXPECT_EQ(settings_venue_for(w.engines.config), "exchange");
}

// ---- switch ------------------------------------------------------------------------------------------

TEST(ModeRouterSwitch, RefusesWhileTradingIsOnOrTheActiveEngineOwnsActivity) {
  struct Case {
    const char* name;
    std::string active;
    std::string target;
    std::function<void(World&)> setup;
    std::string error;  // "" : the switch goes through
  };
  // The checks run in a fixed order of concern: an unknown target is refused, then a trading flag
  // on any engine, active or not, and only then what the active engine itself holds. In the
  // activity cases all flags are therefore off.
  const std::vector<Case> cases = {
      {"unknown mode", "pure_ai", "HYBRID", [](World&) {}, "未知交易模式"},
      {"two-step flag while in martingale mode", "martingale", "pure_ai",
       [](World& w) { w.engines.two_step.set_enabled(true); }, "请先关闭当前模式的智能交易，再切换模式"},
      {"an inactive mode's flag counts too", "pure_ai", "hybrid",
       [](World& w) { w.engines.martingale.set_enabled(true); }, "请先关闭当前模式的智能交易，再切换模式"},
      {"exchange trader on", "martingale", "hybrid", [](World& w) { w.engines.exchange.set_enabled(true); },
       "请先关闭交易员模式 · 交易所智能交易，再切换模式"},
      {"EA martingale, manual position", "martingale", "pure_ai",
       [](World& w) {
         // In EA mode the whole account belongs to the martingale, so even a position opened by
         // hand blocks the switch.
         w.set(keys::martingale_execution_mode, "ea");
         w.publish(AccountBuilder().positions(1));
       },
       "马丁EA仍有1个持仓、0个挂单，不能从马丁模式切换"},
      {"AI-pending ladders", "martingale", "pure_ai",
       [](World& w) {
         // In AI-pending mode only the two ladders count: 1 position on the long side and 2 orders
         // on the short side give 1 and 2, not the account's 7 and 7.
         w.set(keys::martingale_execution_mode, "ai_pending");
         w.publish(AccountBuilder().positions(7).orders(7).martingale_ai(
             testing::martingale_ai_block(MartingaleSide{.positions = 1}, MartingaleSide{.orders = 2}, 2350, 2350.2)));
       },
       "AI马丁仍有1个持仓、2个挂单，不能从马丁模式切换"},
      {"AI-pending ladders flat, manual trades ignored", "martingale", "pure_ai",
       [](World& w) { w.publish(AccountBuilder().positions(3).orders(1)); }, ""},
      {"EA martingale, MT5 offline", "martingale", "pure_ai",
       [](World& w) {
         // The position is published before the bridge goes stale. An offline terminal does not
         // hold the user in the mode, so the switch goes through.
         w.set(keys::martingale_execution_mode, "ea");
         w.publish(AccountBuilder().positions(1));
         w.go_offline();
       },
       ""},
      {"trader mode, manual position", "pure_ai", "martingale",
       [](World& w) { w.publish(AccountBuilder().positions(1)); }, ""},
      {"trader mode, own position and orders", "pure_ai", "martingale",
       [](World& w) { w.publish(AccountBuilder().positions(1).orders(2).pure_ai(trader_block(1, 2))); },
       "交易员模式仍有1个持仓、2个挂单，不能切换模式"},
      {"trader mode, MT5 offline while it holds a position", "pure_ai", "martingale",
       [](World& w) {
         // The trader follows the same rule: its own position would block the switch while MT5 is
         // online, but not after the heartbeat has gone stale.
         w.publish(AccountBuilder().positions(1).pure_ai(trader_block(1, 0)));
         w.go_offline();
       },
       ""},
      {"exchange trader, failed read", "pure_ai", "martingale",
       [](World& w) {
         // On the exchange, a read that fails is not treated like an offline MT5 terminal: the
         // switch is refused and the cause is appended to the message.
         w.set(keys::pure_ai_venue, "exchange");
         w.engines.exchange.client().fail_reads("请求超时");
       },
       "交易所状态暂时无法确认，不能切换模式：请求超时"},
      {"exchange trader, open order", "pure_ai", "martingale",
       [](World& w) {
         w.set(keys::pure_ai_venue, "exchange");
         w.engines.exchange.client().set_orders(Json::array({Json{{"orderId", 1}}}));
       },
       "交易所仍有持仓或挂单，不能切换模式"},
      {"exchange trader without a client; the MT5 trader's position does not count", "pure_ai", "martingale",
       [](World& w) {
         // No connected client means there is nothing to query, so the switch is allowed. The MT5
         // position is published to show that the venue not in use is left out of the decision.
         w.set(keys::pure_ai_venue, "exchange");
         w.engines.exchange.client().set_connected(false);
         w.publish(AccountBuilder().pure_ai(trader_block(1, 0)));
       },
       ""},
      {"exchange martingale without a bridge", "martingale", "pure_ai",
       [](World& w) {
         // Here a missing bridge refuses the switch, whereas the exchange trader without a client
         // lets it pass.
         w.set(keys::martingale_venue, "exchange");
         w.engines.martingale_exchange.exchange_bridge().set_present(false);
       },
       "交易所马丁状态暂时无法确认，请稍后重试"},
      {"exchange martingale, own order", "martingale", "pure_ai",
       [](World& w) {
         w.set(keys::martingale_venue, "exchange");
         w.engines.martingale_exchange.exchange_bridge().set_activity(0, 1);
       },
       "交易所马丁仍有持仓或挂单，请先清空后再切换模式"},
      {"exchange martingale, read error passes unchanged", "martingale", "pure_ai",
       [](World& w) {
         // The text of the bridge's own error reaches the caller without a prefix, unlike the
         // exchange trader's failed read above.
         w.set(keys::martingale_venue, "exchange");
         w.engines.martingale_exchange.exchange_bridge().fail_reads("OKX 50011 请求过于频繁");
       },
       "OKX 50011 请求过于频繁"},
      {"exchange martingale offline", "martingale", "pure_ai",
       [](World& w) {
         // The third argument marks the venue as offline. The 2 positions and 2 orders reported
         // with it do not block the switch.
         w.set(keys::martingale_venue, "exchange");
         w.engines.martingale_exchange.exchange_bridge().set_activity(2, 2, false);
       },
       ""},
      {"hybrid: only the flags decide", "hybrid", "pure_ai",
       [](World& w) {
         // Hybrid holdings alone do not prevent leaving the mode. The same goes for the two-step
         // position in the next case: both modes are judged by the trading flags.
         w.publish(AccountBuilder().positions(2).pure_ai(Json{{"positions", 1}, {"hybrid", trader_block(1, 0)}}));
       },
       ""},
      {"two-step: only the flags decide", "two_step", "martingale",
       [](World& w) { w.publish(AccountBuilder().positions(1).two_step(testing::two_step_position("LONG", 0.01, 2350, 2351))); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ModeRouter& router = w.start(c.active);
    // The setup must follow the start, because building the router switches flags off and would
    // undo the cases that turn one on.
    c.setup(w);
    const std::string before = w.file_text();
    EXPECT_EQ(error_of([&] { router.switch_mode(c.target); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(router.active_mode(), c.target);
      EXPECT_EQ(read_active_mode(w.root), c.target);
    } else {
      EXPECT_EQ(router.active_mode(), c.active);
      // A refused switch must leave the file byte for byte as it was, or the next start would come
      // up in a mode the running router never entered.
      EXPECT_EQ(w.file_text(), before);
    }
  }
}

TEST(ModeRouterSwitch, MartingaleWithoutAnExchangeControllerIsJudgedOnTheMt5Controller) {
  // The mode is routed to the MT5 controller, so its ownership decides, not a missing exchange bridge.
  World w;
  ModeRouter& router = w.start_minimal("martingale");
  w.set(keys::martingale_venue, "exchange");
  w.set(keys::martingale_execution_mode, "ea");
  w.publish(AccountBuilder().positions(1));
  EXPECT_EQ(error_of([&] { router.switch_mode("pure_ai"); }), "马丁EA仍有1个持仓、0个挂单，不能从马丁模式切换");
  // With the MT5 account flat the same switch passes, although the exchange venue is still set and
  // still has no engine.
  w.publish(AccountBuilder());
  EXPECT_EQ(error_of([&] { router.switch_mode("pure_ai"); }), "");
  EXPECT_EQ(router.active_mode(), "pure_ai");
}

// ---- active_owned_activity -------------------------------------------------------------------------------

TEST(ModeRouterActivity, CountsWhatTheActiveEngineOwnsAndUnconfirmedReadsAsBusy) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(World&)> setup;
    OwnedActivity expected;
  };
  // The ladders hold 1 position and 1 order on the long side and 2 orders on the short side,
  // together 1 position and 3 orders.
  const auto hybrid_sides = std::make_pair(MartingaleSide{.positions = 1, .orders = 1}, MartingaleSide{.orders = 2});
  const std::vector<Case> cases = {
      {"hybrid, bridge offline", "hybrid", [](World& w) { w.go_offline(); }, {1, 1}},
      {"hybrid, views missing", "hybrid", [](World&) {}, {1, 1}},
      {"hybrid, stale status with complete views", "hybrid",
       [&](World& w) {
         // Both views are complete and report nothing, but the status is stale. For the hybrid
         // mode that is no proof of being flat, so it still counts as one position and one order.
         w.publish(AccountBuilder()
                       .martingale_ai(testing::martingale_ai_block({}, {}, 2350, 2350.2, std::make_pair(
                                                                       MartingaleSide{}, MartingaleSide{})))
                       .pure_ai(Json{{"hybrid", trader_block(0, 0)}}));
         w.go_offline();
       },
       {1, 1}},
      {"hybrid, both executors", "hybrid",
       [&](World& w) {
         // The ladders' 1 and 3 plus the hybrid trader's 1 and 0 give 2 and 3. The trader block's
         // outer 4 and 4 belong to the plain trader and are not added.
         w.publish(AccountBuilder()
                       .martingale_ai(testing::martingale_ai_block({}, {}, 2350, 2350.2, hybrid_sides))
                       .pure_ai(Json{{"positions", 4}, {"orders", 4}, {"hybrid", trader_block(1, 0)}}));
       },
       {2, 3}},
      {"two-step position", "two_step",
       [](World& w) { w.publish(AccountBuilder().two_step(testing::two_step_position("SHORT", 0.01, 2350, 2349))); },
       {1, 0}},
      {"two-step, offline", "two_step",
       [](World& w) {
         // Going offline has the opposite effect in two-step mode: the position is no longer
         // counted and the result is zero, not busy.
         w.publish(AccountBuilder().two_step(testing::two_step_position("SHORT", 0.01, 2350, 2349)));
         w.go_offline();
       },
       {0, 0}},
      {"AI-pending martingale", "martingale",
       [](World& w) {
         // Both sides are added, 2 + 1 positions and 1 + 0 orders, while the account's totals of 9
         // are ignored.
         w.publish(AccountBuilder().positions(9).orders(9).martingale_ai(testing::martingale_ai_block(
             MartingaleSide{.positions = 2, .orders = 1}, MartingaleSide{.positions = 1}, 2350, 2350.2)));
       },
       {3, 1}},
      {"EA martingale: the whole account", "martingale",
       [](World& w) {
         w.set(keys::martingale_execution_mode, "ea");
         w.publish(AccountBuilder().positions(5).orders(3));
       },
       {5, 3}},
      {"exchange martingale", "martingale",
       [](World& w) {
         w.set(keys::martingale_venue, "exchange");
         w.engines.martingale_exchange.exchange_bridge().set_activity(2, 1);
       },
       {2, 1}},
      {"exchange martingale, failed read", "martingale",
       [](World& w) {
         // A failed read throws nothing here. It is reported as one position and one order, so a
         // caller that waits for zero keeps waiting. switch_mode, in contrast, passes this error
         // on.
         w.set(keys::martingale_venue, "exchange");
         w.engines.martingale_exchange.exchange_bridge().fail_reads("超时");
       },
       {1, 1}},
      {"exchange trader", "pure_ai",
       [](World& w) {
         // The count is the number of positions, not their size: a single entry of 0.1 gives 1.
         w.set(keys::pure_ai_venue, "exchange");
         w.engines.exchange.client().set_positions(Json::array({Json{{"positionAmt", "0.1"}}}));
       },
       {1, 0}},
      {"exchange trader, failed read", "pure_ai",
       [](World& w) {
         w.set(keys::pure_ai_venue, "exchange");
         w.engines.exchange.client().fail_reads("超时");
       },
       {1, 1}},
      {"MT5 trader", "pure_ai", [](World& w) { w.publish(AccountBuilder().positions(3).pure_ai(trader_block(0, 2))); },
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ModeRouter& router = w.start(c.mode);
    c.setup(w);
    EXPECT_EQ(router.active_owned_activity(), c.expected);
  }
}

TEST(OwnedActivityViews, ReadMissingAndOddBlocksSafely) {
  AccountState account;
  account.online = true;
  // Counts are read leniently: an empty string is 0, the text "2" is 2, and the hybrid block's
  // absent `orders` is 0.
  account.pure_ai = Json{{"positions", ""}, {"orders", "2"}, {"hybrid", Json{{"positions", 1}}}};
  account.martingale_ai = Json::array();
  EXPECT_EQ(trader_activity(account), (OwnedActivity{0, 2}));
  EXPECT_EQ(hybrid_trader_activity(account), (OwnedActivity{1, 0}));
  EXPECT_EQ(ai_pending_martingale_activity(account), (OwnedActivity{0, 0}));
  // The martingale block is an array, so the hybrid views are incomplete even though the trader's
  // hybrid block is there. The ladder count above reads the same array as zero, so callers need
  // this check to tell "nothing open" from "not known".
  EXPECT_FALSE(has_hybrid_activity_views(account));
  // A two-step block that is present but not an object cannot be judged.
  account.two_step = Json::array({1});
  EXPECT_EQ(two_step_activity(account), UNCONFIRMED_ACTIVITY);
  account.two_step = nullptr;
  EXPECT_EQ(two_step_activity(account), (OwnedActivity{0, 0}));
}

// ---- Forwarding --------------------------------------------------------------------------------------------

TEST(ModeRouterForwarding, RefusesWhatTheActiveModeCannotDo) {
  {
    World w;
    // Without MT5, the MT5 trader cannot be enabled. The refusal comes from the router before the
    // engine is called, which the zero count of "enable" confirms.
    w.engines.install_mt5(false);
    ModeRouter& router = w.start("pure_ai");
    EXPECT_EQ(error_of([&] { router.enable_smart(); }),
              "当前未配置MT5。请选择交易员模式的币圈交易所，或先在设置中配置MT5。");
    EXPECT_EQ(w.engines.pure_ai.count("enable"), 0u);
    router.switch_mode("two_step");
    EXPECT_EQ(error_of([&] { router.open_mt5(); }), "当前未配置MT5，因此无法打开MT5交易端；币圈交易所连接不受影响。");
    EXPECT_EQ(w.engines.martingale.count("open_venue"), 0u);
    // The exchange venues do not need MT5.
    router.switch_mode("pure_ai");
    w.set(keys::pure_ai_venue, "exchange");
    router.enable_smart();
    EXPECT_TRUE(w.engines.exchange.is_enabled());
    EXPECT_EQ(router.open_mt5()["currency"], "USDT");
  }
  {
    World w;
    // Switching between modes works without their engines; the refusal comes only when the user
    // tries to trade or open the venue.
    ModeRouter& router = w.start_minimal("hybrid");
    EXPECT_EQ(error_of([&] { router.enable_smart(); }), "混合模式暂不可用，请重新安装官方最新版");
    EXPECT_EQ(error_of([&] { router.open_mt5(); }), "混合模式执行器未就绪，请检查MT5配置");
    router.switch_mode("two_step");
    EXPECT_EQ(error_of([&] { router.enable_smart(); }), "2step模式未初始化");
    // An exchange venue without its engine: the MT5 engines never trade in its place.
    router.switch_mode("pure_ai");
    w.set(keys::pure_ai_venue, "exchange");
    // controller() would return the MT5 trader in this state. Enabling must not follow that
    // fallback, or a user who chose the exchange would start trading on MT5.
    EXPECT_EQ(error_of([&] { router.enable_smart(); }), "交易员模式 · 交易所暂不可用，请重新安装官方最新版");
    EXPECT_EQ(error_of([&] { router.open_mt5(); }), "交易员模式 · 交易所暂不可用，请重新安装官方最新版");
    router.switch_mode("martingale");
    w.set(keys::martingale_venue, "exchange");
    EXPECT_EQ(error_of([&] { router.enable_smart(); }), "交易所马丁暂不可用，请重新安装官方最新版");
    EXPECT_EQ(error_of([&] { router.open_mt5(); }), "交易所马丁暂不可用，请重新安装官方最新版");
    EXPECT_EQ(w.engines.pure_ai.count("enable") + w.engines.martingale.count("enable"), 0u);
    EXPECT_EQ(w.engines.martingale.count("open_venue"), 0u);
  }
  {
    World w;
    ModeRouter& router = w.start("hybrid");
    // An engine that is present but whose executor is not ready gives the same message as a
    // missing hybrid engine.
    w.engines.hybrid.set_execution_available(false);
    EXPECT_EQ(error_of([&] { router.open_mt5(); }), "混合模式执行器未就绪，请检查MT5配置");
    w.engines.hybrid.set_execution_available(true);
    const Json snapshot = router.open_mt5();
    // In hybrid mode the terminal is opened through the hybrid trader executor, not through the
    // MT5 martingale controller that the other MT5 modes use.
    EXPECT_EQ(w.engines.hybrid_trader.count("open_venue"), 1u);
    EXPECT_EQ(snapshot["online"], true);
    EXPECT_EQ(snapshot["login"], "51001");
  }
  {
    // An engine's own refusal passes through unchanged.
    World w;
    ModeRouter& router = w.start("pure_ai");
    // The fake fails the next "enable" only, so the second attempt succeeds. The router keeps no
    // memory of the first failure that would block it.
    w.engines.pure_ai.fail("enable", "MT5桥接未上线");
    EXPECT_EQ(error_of([&] { router.enable_smart(); }), "MT5桥接未上线");
    router.enable_smart();
    EXPECT_TRUE(router.state().enabled);
  }
}

TEST(ModeRouterForwarding, SafeExitsGoToTheRoutedEngineWithTheRightArguments) {
  World w;
  ModeRouter& router = w.start("hybrid");
  // The first executor fails on purpose. Its error must become an entry in the results, and the
  // second executor must still be asked, or one timeout would leave the other side's positions
  // open.
  w.engines.hybrid_martingale.fail("safe_exit", "MT5桥接命令超时：cmd-1");
  w.engines.hybrid_trader.answer("safe_exit", Json{{"success", true}, {"closed", 1}});
  // The arguments are the reason, then the adaptive flag, then the immediate flag. The results
  // list the ladder executor first and the trader second.
  const Json result = router.request_safe_exit({"用户请求安全退出", true, false});
  EXPECT_EQ(result, (Json{{"action", "SAFE_EXIT"},
                          {"reason", "用户请求安全退出"},
                          {"results", Json::array({Json{{"success", false}, {"error", "MT5桥接命令超时：cmd-1"}},
                                                   Json{{"success", true}, {"closed", 1}}})}}));
  EXPECT_EQ(w.engines.hybrid_martingale.last_call("safe_exit")->arguments["adaptive"], true);
  EXPECT_EQ(w.engines.hybrid_trader.count("safe_exit"), 1u);
  EXPECT_EQ(w.engines.hybrid.count("safe_exit"), 1u) << "the hybrid engine's own exit, which switches it off";
  EXPECT_FALSE(w.engines.hybrid.is_enabled());

  router.switch_mode("martingale");
  // The martingale engine receives all three arguments unchanged and only moves to a waiting
  // state; there is no result yet, hence null.
  EXPECT_TRUE(router.request_safe_exit({"回撤过大", false, true}).is_null());
  EXPECT_EQ(w.engines.martingale.mode(), "WAITING_EXIT");
  EXPECT_EQ(w.engines.martingale.last_call("safe_exit")->arguments,
            (Json{{"reason", "回撤过大"}, {"adaptive", false}, {"immediate", true}}));

  router.switch_mode("pure_ai");
  // The trader's exit takes no options. The engine records an empty reason and both flags false,
  // even though the caller passed true for both.
  router.request_safe_exit({"回撤过大", true, true});
  EXPECT_EQ(w.engines.pure_ai.last_call("safe_exit")->arguments,
            (Json{{"reason", ""}, {"adaptive", false}, {"immediate", false}}));

  router.switch_mode("two_step");
  router.request_safe_exit({"回撤过大"});
  EXPECT_EQ(w.engines.two_step.count("safe_exit"), 1u);
}

// The user's safe exit in hybrid mode goes through the hybrid engine itself: it ends hybrid
// trading before either executor is asked, so the ticks that carry the exits out start no new
// analysis and hand no plan to an executor.
TEST(ModeRouterHybridExit, TheSafeExitEndsHybridTradingAndNothingNewFollowsForAMinute) {
  World w;
  auto config = std::make_shared<Config>(Config::defaults(w.root));
  config->set(keys::time_constraints_enabled, false);
  auto ladder = std::make_shared<testing::FakeHybridMartingaleExecutor>(w.root);
  auto trader = std::make_shared<testing::FakeHybridTraderExecutor>(w.root);
  std::atomic<int> ai_calls{0};
  HybridRequester requester = [&](const ProviderRecord&, std::string_view, const Json&, const AiRequestOptions&) -> Json {
    ++ai_calls;
    throw RuntimeError("AI offline in tests");
  };
  HybridEngineOptions options;
  options.clock = &w.mt5.clock;
  options.calendar_base_url = "http://127.0.0.1:1";
  options.delta_hosts.binance_base_urls = {"http://127.0.0.1:1"};
  options.delta_hosts.hyperliquid_base_url = "http://127.0.0.1:1";
  testing::CapturedLog log;
  HybridEngine hybrid(config, log.logger(), testing::shared_bridge(w.mt5), w.root, requester, ladder, trader, options);
  w.write_mode("hybrid");
  ModeRouter router(w.root, w.engines.martingale, w.engines.pure_ai, nullptr, nullptr, &hybrid, nullptr);
  const auto cycles = [&] {
    int n = 0;
    for (const std::string& line : log.lines())
      if (line.find("Hybrid analysis cycle failed") != std::string::npos) ++n;
    return n;
  };

  // A live ladder (two positions, one order) and hybrid trading on, analysing when due.
  ladder->set_open_items(3);
  MartingaleSide hybrid_long;
  hybrid_long.positions = 2;
  hybrid_long.volume = 0.02;
  hybrid_long.weighted_open_price = 2350.0;
  MartingaleSide hybrid_short;
  hybrid_short.orders = 1;
  w.publish(AccountBuilder()
                .quote(2350.1, 2350.3)
                .martingale_ai(testing::martingale_ai_block({}, {}, 2350.1, 2350.3, std::pair{hybrid_long, hybrid_short}))
                .pure_ai(Json{{"positions", 0}, {"orders", 0}, {"hybrid", Json{{"positions", 0}, {"orders", 0}}}}));
  router.enable_smart();
  ASSERT_TRUE(hybrid.is_enabled());
  router.refresh();
  ASSERT_EQ(cycles(), 1) << "an analysis is due and runs";

  const Json result = router.request_safe_exit({"用户请求安全退出"});
  EXPECT_EQ(result["action"], "SAFE_EXIT");
  EXPECT_EQ(result["results"].size(), 2u);
  EXPECT_FALSE(hybrid.is_enabled());
  EXPECT_EQ(hybrid.status().mode, "WAITING_EXIT") << "the exit is under way, not yet complete";
  EXPECT_FALSE(trader->plans_allowed());
  EXPECT_TRUE(ladder->exit_requested());
  EXPECT_EQ(trader->count("safe_close"), 1);

  // A minute of refresh ticks (0.25 s apart), with an analysis due all along.
  hybrid.update_state([](HybridEngineState& state) { state.next_analysis_at = 0.0; });
  for (int tick = 0; tick < 240; ++tick) {
    w.mt5.clock.advance(std::chrono::milliseconds(250));
    w.mt5.service->publish_status();
    router.refresh();
  }
  EXPECT_EQ(ladder->open_items(), 0) << "the ladder's exit ran on the ticks";
  EXPECT_EQ(cycles(), 1) << "no analysis after the exit";
  EXPECT_EQ(ai_calls.load(), 0);
  EXPECT_TRUE(ladder->requests().empty());
  EXPECT_TRUE(trader->requests().empty());
  EXPECT_FALSE(hybrid.is_enabled());
}

TEST(ModeRouterForwarding, SafeExitOfAModeWithoutItsEngineClosesNoOtherEngine) {
  World w;
  ModeRouter& router = w.start_minimal("hybrid");
  // Hybrid without its engine answers with an empty result list, while two-step below raises an
  // error. In both cases the engines of other modes must stay untouched, as the two zero counts
  // confirm.
  EXPECT_EQ(router.request_safe_exit({"用户请求安全退出"}),
            (Json{{"action", "SAFE_EXIT"}, {"reason", "用户请求安全退出"}, {"results", Json::array()}}));
  router.switch_mode("two_step");
  EXPECT_EQ(error_of([&] { router.request_safe_exit({"用户请求安全退出"}); }), "2step模式未初始化");
  EXPECT_EQ(w.engines.pure_ai.count("safe_exit"), 0u);
  EXPECT_EQ(w.engines.martingale.count("safe_exit"), 0u);
}

TEST(ModeRouterForwarding, AnExchangeDisableWhoseReadFailsStillTurnsTheTraderOff) {
  World w;
  ModeRouter& router = w.start("pure_ai");
  w.set(keys::pure_ai_venue, "exchange");
  router.enable_smart();
  // The read fails after trading was enabled. Disabling reports that error, but the flag must be
  // off regardless, so that a dead connection cannot keep the trader running.
  w.engines.exchange.client().fail_reads("请求超时");
  EXPECT_EQ(error_of([&] { router.disable_smart(); }), "请求超时");
  EXPECT_FALSE(router.state().enabled);
  // So the switch is held back by the unconfirmed exchange, not by a flag left on.
  EXPECT_EQ(error_of([&] { router.switch_mode("martingale"); }), "交易所状态暂时无法确认，不能切换模式：请求超时");
}

TEST(ModeRouterForwarding, ControlsReachTheRoutedEngine) {
  World w;
  ModeRouter& router = w.start("martingale");
  // Building the router already recorded switch_off calls on some engines; they are cleared so
  // that the lists below hold only what the controls caused.
  for (auto* engine : w.engines.all()) engine->clear_calls();

  router.enable_smart();
  router.refresh();
  router.open_mt5();
  router.disable_smart();
  EXPECT_EQ(w.engines.martingale.operations(),
            (std::vector<std::string>{"enable", "refresh_step", "open_venue", "disable"}));

  w.set(keys::martingale_venue, "exchange");
  router.enable_smart();
  router.open_mt5();
  EXPECT_EQ(w.engines.martingale_exchange.operations(), (std::vector<std::string>{"enable", "open_venue"}));
  // The exchange engine has to be switched off while the venue still points to it. After the next
  // line the router would send the disable to the MT5 engine, and the flag left on would block the
  // later switch to pure_ai.
  router.disable_smart();
  w.set(keys::martingale_venue, "mt5");

  router.switch_mode("pure_ai");
  router.open_mt5();  // the MT5 martingale controller starts the terminal for every MT5 mode
  // One call came from the martingale part above and one from this line.
  EXPECT_EQ(w.engines.martingale.count("open_venue"), 2u);
  EXPECT_EQ(w.engines.pure_ai.count("open_venue"), 0u);
  EXPECT_EQ(router.refresh().mode, "IDLE");
  EXPECT_EQ(w.engines.pure_ai.count("refresh_step"), 1u);

  router.switch_mode("hybrid");
  router.enable_smart();
  EXPECT_EQ(router.state().mode, "HYBRID_ANALYZING");
  router.disable_smart();
  EXPECT_FALSE(w.engines.hybrid_martingale.is_enabled());
  EXPECT_GE(w.engines.hybrid_trader.count("disable"), 1u);
}

TEST(ModeRouterForwarding, AnalysisOnlyReachesAllSixInOrder) {
  World w;
  ModeRouter& router = w.start("pure_ai");
  router.set_analysis_only(true);
  std::vector<std::pair<std::uint64_t, std::string>> order;
  // Each fake keeps its own call list, so the order across engines comes from the sequence
  // numbers: the calls are collected with their number and then sorted.
  for (auto* engine : w.engines.all()) {
    for (const auto& call : engine->calls()) {
      if (call.operation == "set_analysis_only") {
        EXPECT_EQ(call.arguments, true);
        order.emplace_back(call.sequence, engine->kind());
      }
    }
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> kinds;
  for (auto& [sequence, kind] : order) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"martingale", "pure_ai", "exchange", "martingale_exchange", "hybrid",
                                             "two_step"}));
  EXPECT_TRUE(w.engines.config.get(keys::analysis_only));
  // The hybrid engine keeps its executors' settings alone.
  EXPECT_FALSE(w.engines.hybrid_trader_config.get(keys::analysis_only));
  EXPECT_EQ(w.engines.hybrid.record()["analysis_only"], true);
}

// ---- Threads -------------------------------------------------------------------------------------------

TEST(ModeRouterThreads, ABlockedEnableLeavesReadersFreeAndRunsOnItsWorker) {
  World w;
  ModeRouter& router = w.start("pure_ai");
  // The gate stops the engine inside "enable". Waiting until the call has entered it makes sure
  // that the reads below happen during the enable and not before it.
  auto gate = w.engines.pure_ai.hold("enable");
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    router.enable_smart();
  });
  ASSERT_TRUE(gate->wait_entered());
  // While the engine waits for its bridge, the bot's reads go on.
  EXPECT_EQ(router.active_mode(), "pure_ai");
  // The flag is still off because the engine has not finished. If enable_smart() held a lock that
  // state() needs, this line would never return.
  EXPECT_FALSE(router.state().enabled);
  gate->release();
  worker.join();
  EXPECT_TRUE(router.state().enabled);
  // The engine ran on the thread that called the router, so a caller that must not block has to
  // use a worker of its own. Reading worker_id is free of a race only after the join.
  EXPECT_EQ(w.engines.pure_ai.last_call("enable")->thread, worker_id);
}

TEST(ModeRouterThreads, AHeldExecutorDisableLeavesTheHybridStateReadable) {
  World w;
  ModeRouter& router = w.start("hybrid");
  router.enable_smart();
  auto gate = w.engines.hybrid_trader.hold("disable");
  std::thread worker([&] { router.disable_smart(); });
  ASSERT_TRUE(gate->wait_entered());
  // The bot's read must not wait for the executor: it sees the hybrid engine already off.
  auto read = std::async(std::launch::async, [&] { return router.state(); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The gate is opened before the result is checked. A blocked read could otherwise never finish,
  // and waiting for the worker or the future would not end.
  gate->release();
  worker.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(read.get().enabled);
}

TEST(ModeRouterThreads, SwitchesAndControlsOnWorkersWhileOthersRead) {
  World w;
  ModeRouter& router = w.start("pure_ai");
  std::atomic<bool> done{false};
  std::atomic<int> switches{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const std::vector<std::string> modes = {"martingale", "pure_ai", "hybrid", "two_step"};
    // Many switches are refused because the control thread has a flag on at that moment. Only the
    // successful ones are counted, and the test needs at least one.
    for (int i = 0; i < 200; ++i) {
      if (error_of([&] { router.switch_mode(modes[i % modes.size()]); }).empty()) ++switches;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      // Refusals are expected here, since the mode and the venue change underneath these calls.
      // The point is that no call crashes or deadlocks.
      error_of([&] { router.enable_smart(); });
      error_of([&] { router.refresh(); });
      error_of([&] { router.disable_smart(); });
      router.set_analysis_only(i % 2 == 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // The two venues alternate with periods of 2 and 3, so every combination of MT5 and exchange
      // occurs while switches and controls are running.
      w.set(keys::pure_ai_venue, i % 2 ? "exchange" : "mt5");
      w.set(keys::martingale_venue, i % 3 ? "exchange" : "mt5");
      router.active_owned_activity();
    }
  });
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      // The mode and the engine may change between two of these calls, so each result is checked
      // by itself: the mode must be a known name and the engine's state must never appear half
      // filled.
      while (!done) {
        const std::string mode = router.active_mode();
        EXPECT_TRUE(is_trading_mode(mode)) << mode;
        const EngineState state = router.controller().engine_state();
        EXPECT_FALSE(state.mode.empty());
        router.state();
      }
    });
  }
  // The first three threads end by themselves, while the readers run until `done` is set. Joining
  // a reader before that would wait forever.
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  done = true;
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(switches.load(), 0);
  // After all the competing switches the file and the router must agree, or a restart would come
  // up in a different mode.
  EXPECT_EQ(read_active_mode(w.root), router.active_mode());
}

}  // namespace
}  // namespace brightloom

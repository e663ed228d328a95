// The quit of the real program while it places an AI-pending ladder on a fake terminal that answers
// each level late: the built executable (QUILLMARSH_BIN_DIR) in martingale mode, a SIGTERM while the
// first level's answer is on its way, then a second start on the same data folder.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "launcher/launched_program.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using launcher_testing::LiveWorld;
using launcher_testing::Process;
using launcher_testing::Sandbox;
using testing::read_file;
using testing::write_file;

// AI1's forecast and AI2's three-level LONG ladder below the fake quote (2350.1 / 2350.3).
Json ai1_answer() { return Json{{"trend_risk", 10}, {"martingale_environment", "safe"}}; }
Json ladder_answer() {
  Json orders = Json::array();
  int i = 0;
  for (double price : {2348.40, 2346.90, 2345.20}) {
    orders.push_back(Json{{"side", "LONG"}, {"entry_price", price}, {"reason", "支撑" + std::to_string(++i)}});
  }
  return Json{{"action", "ALLOW_EA"},         {"duration_minutes", 30},       {"pending_orders", orders},
              {"cancel_if_below", 2330.0},    {"cancel_if_above", 2362.0},    {"pending_expiry_minutes", 10},
              {"expected_path", "区间下沿回踩后反弹"}, {"confidence", 80},           {"reason", "区间下沿"}};
}

std::vector<Json> commands_named(testing::FakeBridgeService& terminal, const std::string& name) {
  std::vector<Json> out;
  for (const Json& c : terminal.commands()) {
    if (c.value("command", "") == name) out.push_back(c);
  }
  return out;
}

// The MT5 martingale controller's saved run state: the scope's "runtime_state.json" that holds a
// ladder plan, or the first one found.
std::optional<Json> martingale_state(const fs::path& data) {
  std::optional<Json> first;
  for (const auto& [name, bytes] : launcher_testing::run_state_files(data)) {
    if (fs::path(name).filename() != "runtime_state.json") continue;
    Json state = parse_json(bytes);
    if (!state.is_object()) continue;
    if (state["martingale_plan"].is_object()) return state;
    if (!first) first = state;
  }
  return first;
}

std::size_t long_levels(const Json& state) {
  const Json& levels = state["martingale_plan"]["sides"]["LONG"]["levels"];
  return levels.is_array() ? levels.size() : 0;
}

std::string describe(const fs::path& data) {
  std::string out;
  for (const auto& [name, bytes] : launcher_testing::run_state_files(data)) out += name + ": " + bytes + "\n";
  return out;
}

TEST(LauncherLadderQuit, ASigtermWhileTheLadderIsPlacedKeepsThePlacedLevelManagedAfterARestart) {
  Sandbox box;
  LiveWorld world(box);
  world.prepare("martingale");
  Json config = parse_json(read_file(box.data() / "config.json"));
  config["dry_run"] = false;
  config["martingale_execution_mode"] = "ai_pending";
  config["martingale_ai_max_pending_per_side"] = 3;
  write_file(box.data() / "config.json", config.dump(2));

  testing::FakeBridgeService& terminal = world.terminal();
  terminal.set_ladder_book(true);
  terminal.set_ladder_quote(2350.1, 2350.3);
  // The terminal answers every command 4 s after it read it.
  terminal.set_default_ack(testing::AckScript::accept().after(4.0));
  testing::FakeAiProvider& ai = world.ai();
  ai.route("You are AI1", ai.success(ai1_answer()));
  ai.route("You are AI2", ai.success(ladder_answer()));
  ai.set_unrouted(ai.success(Json{{"action", "HOLD"}, {"reason", "持有"}}));

  const std::string log_path = (box.data() / "logs" / "brightloom.log").string();
  {
    auto p = box.start({}, world.env());
    ASSERT_TRUE(world.press_smart_on(*p)) << p->err();
    ASSERT_TRUE(LiveWorld::wait_for(*p, [&] { return !commands_named(terminal, "martingale_ai_place").empty(); }))
        << "no level went out: " << read_file(log_path) << describe(box.data());
    // The first level's answer is still on its way.
    const auto first_seen = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - first_seen < std::chrono::milliseconds(1400)) {
      ASSERT_TRUE(p->poll_output()) << p->err();
    }
    const std::size_t sent = terminal.command_count();
    const std::size_t placed = commands_named(terminal, "martingale_ai_place").size();
    const auto signalled = std::chrono::steady_clock::now();
    p->send_signal(SIGTERM);
    const int status = p->wait_exit();
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string log = read_file(log_path);
    EXPECT_EQ(status, 0) << p->err() << log;
    EXPECT_LT(took, std::chrono::seconds(10)) << log;
    // Whatever the program left in the mailbox is read too before counting.
    terminal.settle();
    EXPECT_EQ(terminal.command_count(), sent) << "a command went out after the signal";

    const std::optional<Json> state = martingale_state(box.data());
    ASSERT_TRUE(state) << describe(box.data());
    EXPECT_NE(state->value("mode", ""), "SAFETY_LOCK") << state->dump();
    ASSERT_TRUE((*state)["martingale_plan"].is_object()) << state->dump() << log;
    EXPECT_EQ(long_levels(*state), placed) << state->dump();
    EXPECT_EQ((*state)["martingale_plan"].value("partially_placed", false), true) << state->dump();
    EXPECT_EQ(terminal.ladder_items().size(), placed) << "the placed level stands at the broker";
  }

  // Second start: the terminal answers at once; the level fills and the controller manages it.
  terminal.set_default_ack(testing::AckScript::accept());
  terminal.fill_ladder("LONG", 1);
  auto p = box.start({}, world.env());
  ASSERT_TRUE(LiveWorld::wait_for(*p, [&] {
    const std::optional<Json> state = martingale_state(box.data());
    return state && (*state)["martingale_plan"]["sides"]["LONG"].value("ever_filled", false);
  })) << "the restart did not take the plan up: "
      << read_file(log_path) << describe(box.data());
  const std::optional<Json> state = martingale_state(box.data());
  ASSERT_TRUE(state);
  EXPECT_NE(state->value("mode", ""), "SAFETY_LOCK") << state->dump();
  EXPECT_GE(long_levels(*state), 1u) << state->dump();
  EXPECT_TRUE(commands_named(terminal, "martingale_ai_cancel").empty()) << "the placed level is kept";
  p->send_signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

}  // namespace
}  // namespace brightloom

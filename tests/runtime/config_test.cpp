#include "brightloom/runtime/config.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes `content` as config.json in the fixture's root and loads it.
class ConfigLoad : public ::testing::Test {
 protected:
  void write(const std::string& bytes) { testing::write_file(dir_ / "config.json", bytes); }
  Config load(const Json& object) {
    write(object.dump());
    return Config::load(dir_.path());
  }
  const fs::path& root() const { return dir_.path(); }

  TempDir dir_;
};

void expect_same_json(const Json& actual, const Json& expected, const std::string& label) {
  EXPECT_EQ(actual, expected) << label;
  EXPECT_EQ(actual.type_name(), std::string(expected.type_name())) << label;
}

TEST(ConfigFields, TableMatchesTheDocumentedShape) {
  const auto& fields = config_fields();
  ASSERT_EQ(fields.size(), 101u);
  EXPECT_EQ(fields.front().name, "mt5_executable");
  EXPECT_EQ(fields.back().name, "okx_base_url");

  std::set<std::string_view> names;
  int first_run = 0;
  std::set<std::string> differing;
  for (const auto& f : fields) {
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << f.name;
    EXPECT_EQ(find_config_field(f.name), &f);
    const Json& d = f.default_value;
    bool computer_dependent = f.name == "mt5_executable" || f.name == "mt5_data_dir";
    switch (f.type) {
      case FieldType::Path:
        EXPECT_TRUE(computer_dependent ? d.is_null() : d.is_string()) << f.name;
        break;
      case FieldType::Integer:
        EXPECT_TRUE(d.is_number_integer()) << f.name;
        break;
      case FieldType::Number:
        EXPECT_TRUE(d.is_number_float()) << f.name;
        break;
      case FieldType::Boolean:
        EXPECT_TRUE(d.is_boolean()) << f.name;
        break;
      case FieldType::Text:
        EXPECT_TRUE(d.is_string()) << f.name;
        break;
    }
    if (!f.first_run) continue;
    ++first_run;
    if (computer_dependent) {
      EXPECT_TRUE(f.first_run->is_null()) << f.name;
      continue;
    }
    EXPECT_EQ(f.first_run->type_name(), std::string(d.type_name())) << f.name;
    if (*f.first_run != d) differing.insert(std::string(f.name));
  }
  EXPECT_EQ(first_run, 75);
  std::set<std::string> expected_differing = {
      "analysis_interval_minutes", "trading_end_hour_beijing", "trading_symbol", "account_currency",
      "external_gold_symbol", "external_market_max_lag_seconds", "curve_max_display_points",
      "curve_retention_days", "log_max_bytes", "log_backup_count", "analysis_retention_days",
      "analysis_max_total_mb", "dry_run", "pure_ai_market_min_confidence"};
  EXPECT_EQ(differing, expected_differing);
  EXPECT_EQ(*find_config_field("trading_end_hour_beijing")->first_run, Json(3));
  EXPECT_EQ(*find_config_field("pure_ai_market_min_confidence")->first_run, Json(88.0));
  EXPECT_FALSE(find_config_field("two_step_fixed_volume")->first_run.has_value());
  EXPECT_EQ(find_config_field("no_such_key"), nullptr);
}

TEST(ConfigBool, LenientReadings) {
  struct Case {
    Json value;
    bool fallback;
    bool expected;
  } cases[] = {
      {true, false, true},     {false, true, false},    {"Yes", false, true},   {" YES ", false, true},
      {"on", false, true},     {"TRUE", false, true},   {"1", false, true},     {1, false, true},
      {1.0, false, true},      {"0", true, false},      {"Off", true, false},   {"no", true, false},
      {"false", true, false},  {0, true, false},        {0.0, true, false},     {"2", true, true},
      {"2", false, false},     {2, true, true},         {2, false, false},      {nullptr, true, true},
      {nullptr, false, false}, {Json::array({1}), true, true}, {"", true, true}, {"1.0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_bool(c.value, c.fallback), c.expected) << c.value.dump() << " fallback " << c.fallback;
  }
  EXPECT_FALSE(config_bool("maybe"));
}

TEST_F(ConfigLoad, UnknownKeyAloneLoadsEveryDefault) {
  Config c = load({{"favourite_colour", "green"}});
  Json all = c.to_json();
  EXPECT_FALSE(all.contains("favourite_colour"));
  ASSERT_EQ(all.size(), 101u);
  for (const auto& f : config_fields()) {
    if (f.type == FieldType::Path) continue;
    expect_same_json(all.at(std::string(f.name)), f.default_value, std::string(f.name));
  }
  EXPECT_EQ(all.begin().key(), "mt5_executable");
  EXPECT_THROW(c.get("favourite_colour"), KeyError);
  EXPECT_THROW(c.set("favourite_colour", 1), KeyError);
  // One bad name in a multi-key change leaves every field as it was.
  const Json before = c.to_json();
  EXPECT_THROW(c.set_many(Json{{"trading_symbol", "EURUSD"}, {"favourite_colour", 1}}), KeyError);
  EXPECT_EQ(c.to_json(), before);
  c.set_many(Json{{"trading_symbol", "EURUSD"}, {"ai4_enabled", false}});
  EXPECT_EQ(c.get("trading_symbol"), "EURUSD");
  EXPECT_EQ(c.get("ai4_enabled"), false);
}

TEST_F(ConfigLoad, NormalisesTheListedKeys) {
  struct Case {
    const char* label;
    Json file;
    const char* key;
    Json expected;
  } cases[] = {
      // Signed safe-exit target.
      {"unsigned positive", {{"safe_exit_target_signed", false}, {"exit_max_floating_loss", 30}}, "exit_max_floating_loss", -30.0},
      {"unsigned flag set", {{"safe_exit_target_signed", false}, {"exit_max_floating_loss", 30}}, "safe_exit_target_signed", true},
      {"both absent", Json::object(), "exit_max_floating_loss", -10.0},
      {"both absent flag", Json::object(), "safe_exit_target_signed", true},
      {"signed positive kept", {{"safe_exit_target_signed", true}, {"exit_max_floating_loss", 30}}, "exit_max_floating_loss", 30},
      {"falsy flag, text value", {{"safe_exit_target_signed", ""}, {"exit_max_floating_loss", "-25"}}, "exit_max_floating_loss", -25.0},
      {"signed non-numeric kept", {{"safe_exit_target_signed", true}, {"exit_max_floating_loss", "abc"}}, "exit_max_floating_loss", "abc"},
      // Two-step volume bounds.
      {"volume text", {{"two_step_fixed_volume", "lots"}}, "two_step_fixed_volume", 0.01},
      {"volume 1000", {{"two_step_fixed_volume", 1000}}, "two_step_fixed_volume", 0.01},
      {"volume 0", {{"two_step_fixed_volume", 0}}, "two_step_fixed_volume", 0.01},
      {"volume nan", {{"two_step_fixed_volume", "nan"}}, "two_step_fixed_volume", 0.01},
      {"volume empty", {{"two_step_fixed_volume", ""}}, "two_step_fixed_volume", 0.01},
      {"volume 100", {{"two_step_fixed_volume", 100}}, "two_step_fixed_volume", 100.0},
      {"volume tiny", {{"two_step_fixed_volume", 0.000001}}, "two_step_fixed_volume", 0.000001},
      {"volume numeric text", {{"two_step_fixed_volume", " 0.5 "}}, "two_step_fixed_volume", 0.5},
      // Hybrid total stop and side target.
      {"stop 0", {{"hybrid_martingale_total_stop_loss", 0}}, "hybrid_martingale_total_stop_loss", 10.0},
      {"stop negative", {{"hybrid_martingale_total_stop_loss", -3}}, "hybrid_martingale_total_stop_loss", 10.0},
      {"stop max", {{"hybrid_martingale_total_stop_loss", 1000000}}, "hybrid_martingale_total_stop_loss", 1000000.0},
      {"stop above max", {{"hybrid_martingale_total_stop_loss", 1000000.5}}, "hybrid_martingale_total_stop_loss", 10.0},
      {"stop null", {{"hybrid_martingale_total_stop_loss", nullptr}}, "hybrid_martingale_total_stop_loss", 10.0},
      {"stop text", {{"hybrid_martingale_total_stop_loss", "big"}}, "hybrid_martingale_total_stop_loss", 10.0},
      {"side target 0", {{"hybrid_martingale_single_side_profit_target", 0}}, "hybrid_martingale_single_side_profit_target", 5.0},
      {"side target kept", {{"hybrid_martingale_single_side_profit_target", "7.5"}}, "hybrid_martingale_single_side_profit_target", 7.5},
      // Direction and frequency words.
      {"direction mixed case", {{"martingale_ai_direction_mode", "Two-Way"}}, "martingale_ai_direction_mode", "two_way"},
      {"direction chinese", {{"martingale_ai_direction_mode", "双边"}}, "martingale_ai_direction_mode", "two_way"},
      {"direction one-way chinese", {{"martingale_ai_direction_mode", "单向"}}, "martingale_ai_direction_mode", "one_way"},
      {"direction padded", {{"martingale_ai_direction_mode", " TWO_WAY "}}, "martingale_ai_direction_mode", "two_way"},
      {"direction unlisted", {{"martingale_ai_direction_mode", "sideways"}}, "martingale_ai_direction_mode", "one_way"},
      {"frequency upper", {{"martingale_ai_trade_frequency", "HIGH"}}, "martingale_ai_trade_frequency", "high"},
      {"frequency chinese", {{"martingale_ai_trade_frequency", "持续运行"}}, "martingale_ai_trade_frequency", "continuous"},
      {"frequency low chinese", {{"martingale_ai_trade_frequency", "低频"}}, "martingale_ai_trade_frequency", "low"},
      {"frequency empty", {{"martingale_ai_trade_frequency", ""}}, "martingale_ai_trade_frequency", "medium"},
      {"frequency unlisted", {{"martingale_ai_trade_frequency", "weekly"}}, "martingale_ai_trade_frequency", "medium"},
      // Hybrid ladder depth inherits the martingale one.
      {"pending inherits", {{"martingale_ai_max_pending_per_side", 8}}, "hybrid_max_pending_per_side", 8},
      {"pending both absent", Json::object(), "hybrid_max_pending_per_side", 5},
      {"pending empty inherits", {{"hybrid_max_pending_per_side", ""}, {"martingale_ai_max_pending_per_side", 7}}, "hybrid_max_pending_per_side", 7},
      {"pending inherits defaulted", {{"martingale_ai_max_pending_per_side", nullptr}}, "hybrid_max_pending_per_side", 5},
      {"pending own kept", {{"hybrid_max_pending_per_side", 3}, {"martingale_ai_max_pending_per_side", 8}}, "hybrid_max_pending_per_side", 3},
      // Blank means default only for the listed keys.
      {"blank risk amount", {{"pure_ai_risk_amount", ""}}, "pure_ai_risk_amount", 25.0},
      {"null stop switch", {{"martingale_ai_stop_enabled", nullptr}}, "martingale_ai_stop_enabled", true},
      {"empty symbol kept", {{"trading_symbol", ""}}, "trading_symbol", ""},
      {"null flag kept", {{"analysis_only", nullptr}}, "analysis_only", nullptr},
      {"type kept", {{"analysis_interval_minutes", "15"}}, "analysis_interval_minutes", "15"},
      // Entry-type switches read leniently.
      {"disable stop off", {{"pure_ai_disable_stop", "off"}}, "pure_ai_disable_stop", false},
      {"disable market yes", {{"pure_ai_disable_market", "YES"}}, "pure_ai_disable_market", true},
      {"disable limit unreadable", {{"pure_ai_disable_limit", 2}}, "pure_ai_disable_limit", false},
      {"allow volatility unreadable", {{"pure_ai_stop_allow_high_volatility", "maybe"}}, "pure_ai_stop_allow_high_volatility", true},
      {"disable stop absent", Json::object(), "pure_ai_disable_stop", true},
  };
  for (const auto& c : cases) {
    Config config = load(c.file);
    expect_same_json(config.get(c.key), c.expected, c.label);
  }
}

TEST_F(ConfigLoad, ResolvesPaths) {
  TempDir programs, roaming;
  ScopedEnv pf("ProgramFiles", programs.path().c_str());
  ScopedEnv appdata("APPDATA", roaming.path().c_str());
  struct Case {
    Json file;
    const char* key;
    fs::path expected;
  } cases[] = {
      {{{"mt5_executable", ""}}, "mt5_executable", root()},
      {{{"mt5_executable", "demo/x.csv"}}, "mt5_executable", root() / "demo" / "x.csv"},
      {{{"mt5_executable", "/opt/mt5/terminal64.exe"}}, "mt5_executable", "/opt/mt5/terminal64.exe"},
      {{{"demo_curve_path", "./curves//a.csv"}}, "demo_curve_path", root() / "curves" / "a.csv"},
      {Json::object(), "mt5_executable", programs.path() / "MetaTrader 5" / "terminal64.exe"},
      {Json::object(), "mt5_data_dir", roaming.path() / "MetaQuotes" / "Terminal"},
      {Json::object(), "provider_config", root() / "private" / "provider.json"},
      {Json::object(), "telegram_config", root() / "private" / "telegram.json"},
      {Json::object(), "demo_curve_path", root() / "demo_data" / "demo_curve.csv"},
  };
  for (const auto& c : cases) {
    Config config = load(c.file);
    EXPECT_EQ(config.get(c.key), Json(c.expected.string())) << c.file.dump();
    EXPECT_EQ(config.path(c.key), c.expected);
  }
  EXPECT_EQ(Config::defaults(root()).path("provider_config"), root() / "private" / "provider.json");
}

TEST_F(ConfigLoad, FailuresAreReportedAndNothingIsWritten) {
  EXPECT_THROW(Config::load(root()), FileNotFoundError);
  EXPECT_FALSE(fs::exists(root() / "config.json"));

  write("[1, 2]");
  try {
    Config::load(root());
    ADD_FAILURE() << "array accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "config.json必须是JSON对象");
  }
  EXPECT_EQ(testing::read_file(root() / "config.json"), "[1, 2]");

  write("{\"dry_run\": tru");
  EXPECT_THROW(Config::load(root()), JsonParseError);

  write(R"({"mt5_data_dir": null})");
  try {
    Config::load(root());
    ADD_FAILURE() << "null path accepted";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("mt5_data_dir"), std::string::npos) << e.what();
  }

  write(R"({"safe_exit_target_signed": false, "exit_max_floating_loss": "abc"})");
  EXPECT_THROW(Config::load(root()), ValueError);
  write(R"({"exit_max_floating_loss": null})");
  EXPECT_THROW(Config::load(root()), ValueError);

  write("\xEF\xBB\xBF{\"trading_symbol\": \"XAUUSD\"}");
  EXPECT_EQ(Config::load(root()).text("trading_symbol"), "XAUUSD");
}

TEST_F(ConfigLoad, UpdateKeepsUnknownKeysAndOrder) {
  write(R"({"favourite_colour": "green", "trading_symbol": "XAUUSD", "analysis_only": false})");
  update_config_file(root(), {{"analysis_only", true}, {"account_currency", "美元"}});

  std::string bytes = testing::read_file(root() / "config.json");
  Json saved = parse_json(bytes);
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"favourite_colour", "trading_symbol", "analysis_only", "account_currency"}));
  EXPECT_EQ(saved["analysis_only"], true);
  EXPECT_NE(bytes.find("\n  \"favourite_colour\": \"green\""), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("美元"), std::string::npos) << "non-ASCII must be kept";
  EXPECT_FALSE(fs::exists(root() / "config.json.tmp"));

  Config c = Config::load(root());
  EXPECT_TRUE(c.flag("analysis_only", false));
  EXPECT_FALSE(c.to_json().contains("favourite_colour"));
}

TEST_F(ConfigLoad, UpdateStartsFromNothingAndRefusesNonObjects) {
  update_config_file(root(), {{"trading_symbol", "XAUUSDm"}});
  EXPECT_EQ(parse_json(testing::read_file(root() / "config.json")), Json({{"trading_symbol", "XAUUSDm"}}));

  write("\xEF\xBB\xBF{\"dry_run\": true}");
  update_config_file(root(), {{"dry_run", false}});
  EXPECT_EQ(parse_json(testing::read_file(root() / "config.json")), Json({{"dry_run", false}}));

  write("[]");
  try {
    update_config_file(root(), {{"dry_run", false}});
    ADD_FAILURE() << "array overwritten";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "config.json必须是JSON对象");
  }
  EXPECT_EQ(testing::read_file(root() / "config.json"), "[]");
  EXPECT_THROW(update_config_file(root(), Json::array()), TypeError);
}

TEST_F(ConfigLoad, CopiesAreIndependent) {
  Config shared = load({{"trading_symbol", "XAUUSDc"}});
  Config copy(shared);
  copy.set("trading_symbol", "BTCUSD");
  copy.set("hybrid_base_volume", 0.05);
  EXPECT_EQ(shared.text("trading_symbol"), "XAUUSDc");
  EXPECT_EQ(shared.number("hybrid_base_volume", 0), 0.01);

  Config assigned = Config::defaults(root());
  assigned = copy;
  shared.set("dry_run", false);
  EXPECT_EQ(assigned.text("trading_symbol"), "BTCUSD");
  EXPECT_TRUE(assigned.flag("dry_run", false));
  assigned = assigned;
  EXPECT_EQ(assigned.to_json(), copy.to_json());

  // Every field can be carried from one record to another.
  Config target = Config::defaults(root());
  for (const auto& f : config_fields()) target.set(f.name, copy.get(f.name));
  EXPECT_EQ(target.to_json(), copy.to_json());
}

TEST_F(ConfigLoad, ConversionsFallBack) {
  Config c = load({{"status_refresh_seconds", "3"}, {"curve_refresh_seconds", "soon"}, {"hybrid_max_risk_pct", "2.5"}});
  EXPECT_EQ(c.integer("status_refresh_seconds", 2), 3);
  EXPECT_EQ(c.integer("curve_refresh_seconds", 10), 10);
  EXPECT_EQ(c.number("hybrid_max_risk_pct", 0), 2.5);
  EXPECT_EQ(c.number("trading_symbol", -1), -1);
  EXPECT_EQ(c.text("pure_ai_max_risk_pct"), "5.0");
  EXPECT_THROW(c.number("no_such_key", 0), KeyError);
}

TEST(ConfigKeys, NameEveryFieldInTableOrder) {
  const auto& fields = config_fields();
  ASSERT_EQ(std::size(keys::all_names), fields.size());
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(keys::all_names[i], fields[i].name) << i;
  EXPECT_EQ(keys::exit_max_floating_loss.name, "exit_max_floating_loss");
}

TEST_F(ConfigLoad, TypedReadsFallBackToTheTableDefault) {
  Config config = load(Json{{"analysis_interval_minutes", "7"},
                            {"exit_max_floating_loss", "not a number"},
                            {"safe_exit_target_signed", "maybe"},
                            {"trading_symbol", "XAUUSDm"}});
  EXPECT_EQ(config.get(keys::analysis_interval_minutes), 7);
  config.set(keys::analysis_interval_minutes, Json("soon"));
  EXPECT_EQ(config.get(keys::analysis_interval_minutes), 15);
  EXPECT_DOUBLE_EQ(config.get(keys::exit_max_floating_loss), -10.0);
  EXPECT_TRUE(config.get(keys::safe_exit_target_signed));
  EXPECT_EQ(config.get(keys::trading_symbol), "XAUUSDm");
  config.set(keys::trading_symbol, Json());
  EXPECT_EQ(config.get(keys::trading_symbol), "XAUUSDc");
  EXPECT_EQ(config.get(keys::provider_config), root() / "private" / "provider.json");
}

TEST_F(ConfigLoad, ConcurrentReadsAndWritesAreWhole) {
  Config shared = load(Json::object());
  constexpr int kRounds = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      shared.set("trading_symbol", i % 2 ? "XAUUSDc" : "GOLD.long-suffix-that-is-not-small");
      shared.set("pure_ai_max_positions", i);
    }
  });
  std::thread copier([&] {
    for (int i = 0; i < kRounds / 100; ++i) {
      Config copy(shared);
      copy.set("pure_ai_max_positions", -1);
      EXPECT_GE(shared.integer("pure_ai_max_positions", -2), 0);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::string s = shared.text("trading_symbol");
    ASSERT_TRUE(s == "XAUUSDc" || s == "GOLD.long-suffix-that-is-not-small") << s;
    auto n = shared.integer("pure_ai_max_positions", -1);
    ASSERT_TRUE(n >= 0 && n < kRounds) << n;
  }
  writer.join();
  copier.join();
  EXPECT_EQ(shared.integer("pure_ai_max_positions", -1), kRounds - 1);
}

TEST(ConfigRoots, BuildTreeRunUsesTheSourceTree) {
  EXPECT_EQ(fs::weakly_canonical(INSTALL_ROOT()), fs::weakly_canonical(QUILLMARSH_SOURCE_DIR));
}

// ROOT() is fixed at its first call, so it is checked in a fresh process.
TEST(ConfigRoots, DataRootComesFromTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        fs::create_directory(dir / "real");
        fs::create_symlink(dir / "real", dir / "link");
        testing::write_file(dir / "real" / "config.json", R"({"trading_symbol": "XAUUSDm"})");
        fs::current_path(dir.path());
        ScopedEnv data_root("QUILLMARSH_DATA_ROOT", "link/./");
        bool ok = ROOT() == dir / "real";
        ScopedEnv changed("QUILLMARSH_DATA_ROOT", "/elsewhere");
        ok = ok && ROOT() == dir / "real";
        ok = ok && Config::load().text("trading_symbol") == "XAUUSDm";
        ok = ok && Config().path("provider_config") == dir / "real" / "private" / "provider.json";
        fs::current_path("/");
        fs::remove_all(dir.path());  // exit() skips the destructor
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brightloom

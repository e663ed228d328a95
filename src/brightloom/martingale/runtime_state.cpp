/*
 * Turns the run state into one JSON record and back, repairs a loaded state whose work was cut
 * off, and sorts out once which writer a shared root file belongs to. Saving goes from
 * runtime_state_record to runtime_state_text; loading goes through apply_runtime_state_record, and
 * the restore functions then work on the loaded state, so they have to come after it.
 * sort_shared_runtime_state works on the file itself and has to run before that file is loaded, or
 * a state made by another writer would be taken up with its requests. The record's key names are
 * the link between saving, loading, owner detection and cleaning, so a renamed key must change in
 * each of them.
 */
#include "brightloom/martingale/runtime_state.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace {

// One style serves both the normal save text and the cleaned rewrite of the shared file, so the
// two come out in the same form.
const loose::DumpStyle kStateStyle{-1, ", ", ": ", true, false, loose::NonFinite::kLiterals};

Json timestamp_json(const std::optional<LocalTimestamp>& value) {
  return value ? Json(value->iso_text()) : Json(nullptr);
}
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Keeps the tail in its old order: with 12 items and a limit of 10, start is 2 and the two oldest
// are dropped. The size test comes first because the subtraction is unsigned and would wrap for a
// short list.
template <typename T>
Json newest(const std::vector<T>& items, std::size_t limit) {
  Json out = Json::array();
  const std::size_t start = items.size() > limit ? items.size() - limit : 0;
  for (std::size_t i = start; i < items.size(); ++i) out.push_back(items[i]);
  return out;
}
// Anything but an array gives an empty array, so a null or mistyped history in the file loads as
// no history and does not fail the load.
Json newest(const Json& items, std::size_t limit) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  const std::size_t start = items.size() > limit ? items.size() - limit : 0;
  for (std::size_t i = start; i < items.size(); ++i) out.push_back(items[i]);
  return out;
}

// Carries no detail, because the catching loop already knows the key it was applying. It does not
// derive from std::exception, so a handler for that type would not stop it.
struct ConversionFailed {};

// Strict readings: a value that the stored type cannot come from fails the load.
double real_of(const Json& value) {
  // Null, arrays and objects are turned away here, whatever loose::number would make of them;
  // text, numbers and booleans still have to convert.
  if (value.is_string() || value.is_number() || value.is_boolean()) {
    if (auto n = loose::number(value)) return *n;
  }
  throw ConversionFailed{};
}
std::int64_t integer_of(const Json& value) {
  if (auto n = loose::integer(value)) return *n;
  throw ConversionFailed{};
}
// Only null means "no value". Any other value that does not convert throws, so a damaged number is
// never silently taken for an absent one.
std::optional<double> optional_real(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return real_of(value);
}
// Null and empty text both mean "not set". A value of another type, or text that does not parse,
// fails the load, so a broken deadline cannot pass as no deadline.
std::optional<LocalTimestamp> timestamp_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw ConversionFailed{};
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  auto parsed = parse_zoned_timestamp(text);
  if (!parsed) throw ConversionFailed{};
  return parsed;
}
std::string cut(const Json& value, std::size_t chars) { return cut_characters(loose::text(value), chars); }

}  // namespace

// The moment comes from parse_iso_moment; the text is then scanned a second time just to keep its
// offset beside that moment. Text that names no zone gets the Beijing offset.
std::optional<LocalTimestamp> parse_zoned_timestamp(std::string_view text) {
  const auto moment = parse_iso_moment(text);
  if (!moment) return std::nullopt;
  std::string t = loose::trim(text);
  std::chrono::seconds offset = BEIJING.offset;
  // The zone is whatever follows the time part: "Z", "+HH", "+HH:MM" or "+HHMM".
  const auto time_start = t.find_first_of("T ", 10);
  // The search for "T" or a space begins at index 10, just past a YYYY-MM-DD date, and the sign is
  // looked for after that point. Otherwise the hyphens of the date would be read as a negative
  // offset.
  if (time_start != std::string::npos) {
    const auto sign = t.find_first_of("+-Z", time_start);
    if (sign != std::string::npos) {
      if (t[sign] == 'Z') {
        offset = std::chrono::seconds(0);
      } else {
        // Dropping the colon gives "+05:30" and "+0530" the same digits, "0530". With only two
        // digits, as in "+08", the minutes are 0.
        std::string digits;
        for (char c : t.substr(sign + 1))
          if (c != ':') digits += c;
        const int hours = std::stoi(digits.substr(0, 2));
        const int minutes = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
        // The sign covers hours and minutes together: "-03:30" gives (3 * 60 + 30) * 60 * -1 =
        // -12600 seconds, and "+05:30" gives 19800.
        offset = std::chrono::seconds((hours * 60 + minutes) * 60 * (t[sign] == '-' ? -1 : 1));
      }
    }
  }
  return LocalTimestamp{*moment, offset};
}

// The AI3 filter key is not part of RuntimeState, so it is handed in and saved beside the fields.
// A field added here also needs a step in apply_runtime_state_record, or it is lost on restart.
Json runtime_state_record(const RuntimeState& s, const std::string& last_filter_ai3_key) {
  Json out = Json::object();
  out["smart_enabled"] = s.smart_enabled;
  out["mode"] = s.mode;
  out["trading_until"] = timestamp_json(s.trading_until);
  out["next_analysis_at"] = s.next_analysis_at;
  out["large_trend_probability"] = s.large_trend_probability;
  out["large_trend_rising_count"] = s.large_trend_rising_count;
  out["observation_until"] = timestamp_json(s.observation_until);
  out["high_drawdown_exit_active"] = s.high_drawdown_exit_active;
  out["exit_committed"] = s.exit_committed;
  out["adaptive_closing"] = s.adaptive_closing;
  out["closing_loss_limit"] = s.closing_loss_limit;
  out["next_closing_analysis_at"] = s.next_closing_analysis_at;
  // An unset optional is written as null, which optional_real reads back as unset; 0.0 stays a
  // real value.
  out["closing_recovery_probability"] = optional_number(s.closing_recovery_probability);
  out["closing_immediate_exit"] = s.closing_immediate_exit;
  out["closing_level"] = s.closing_level;
  out["closing_target_floating_profit"] = optional_number(s.closing_target_floating_profit);
  out["closing_target_price"] = optional_number(s.closing_target_price);
  out["exit_reason"] = s.exit_reason;
  out["recent_exit_event"] = s.recent_exit_event.is_object() ? s.recent_exit_event : Json(nullptr);
  out["consecutive_stop_losses"] = s.consecutive_stop_losses;
  // The histories are cut when saved and again when loaded, so a longer list in memory or in the
  // file cannot carry more than the limit across a restart.
  out["martingale_frequency_outcomes"] = newest(s.martingale_frequency_outcomes, FREQUENCY_OUTCOME_LIMIT);
  out["martingale_frequency_cycles"] = newest(s.martingale_frequency_cycles, FREQUENCY_CYCLE_LIMIT);
  out["execution_feedback"] = newest(s.execution_feedback, EXECUTION_FEEDBACK_LIMIT);
  out["last_filter_ai3_key"] = last_filter_ai3_key;
  out["martingale_plan"] = s.martingale_plan.is_object() ? s.martingale_plan : Json(nullptr);
  return out;
}

std::string runtime_state_text(const RuntimeState& state, const std::string& last_filter_ai3_key) {
  return runtime_state_text(runtime_state_record(state, last_filter_ai3_key));
}

std::string runtime_state_text(const Json& record) { return loose::dump(record, kStateStyle); }

// Builds a new row from the known keys, so extra keys in the file are dropped, texts are cut to a
// fixed number of characters and unusable values get defaults. It does not reject a row.
Json restore_frequency_cycle(const Json& row) {
  Json out = Json::object();
  const std::string id = loose::text(loose::member(row, "id"));
  // A row without an id gets a fresh random one, so loading the same file twice gives such a row
  // two different ids until the state is saved again.
  out["id"] = id.empty() ? random_hex32() : id;
  out["time"] = loose::finite_or(loose::member(row, "time"), 0.0);
  out["frequency"] = loose::text_or(loose::member(row, "frequency"), "medium");
  out["eligible"] = loose::truthy(loose::member(row, "eligible"));
  out["eligibility_reason"] = cut(loose::member(row, "eligibility_reason"), 80);
  out["ai2_action"] = cut_characters(loose::text_or(loose::member(row, "ai2_action"), "PAUSE_EA"), 24);
  out["soft_promoted"] = loose::truthy(loose::member(row, "soft_promoted"));
  out["stage"] = cut_characters(loose::text_or(loose::member(row, "stage"), "unknown"), 80);
  out["detail"] = cut(loose::member(row, "detail"), 240);
  return out;
}

// Like restore_frequency_cycle, it repairs a row and does not fail it: a negative level count
// becomes 0, and text is cut to its limit.
Json restore_execution_feedback(const Json& row) {
  Json out = Json::object();
  out["time"] = loose::finite_or(loose::member(row, "time"), 0.0);
  out["code"] = cut_characters(loose::text_or(loose::member(row, "code"), "execution_feedback"), 48);
  out["side"] = cut(loose::member(row, "side"), 8);
  out["requested_levels"] = std::max<std::int64_t>(0, loose::integer_or(loose::member(row, "requested_levels"), 0));
  out["kept_levels"] = std::max<std::int64_t>(0, loose::integer_or(loose::member(row, "kept_levels"), 0));
  // This value and the offending gap are taken over as they stand, with no conversion, so readers
  // must be ready for any JSON type.
  out["hard_maximum_spacing"] = loose::member(row, "hard_maximum_spacing");
  out["offending_gap"] = loose::member(row, "offending_gap");
  out["message"] = cut(loose::member(row, "message"), 220);
  return out;
}

// Applies one step per key and stops at the first that cannot be converted, returning its name.
// The fields of earlier steps have been set by then, so after a failure the state is a mix of
// loaded and previous values.
RuntimeStateLoad apply_runtime_state_record(RuntimeState& s, std::string& last_filter_ai3_key, const Json& data,
                                            const Config& config) {
  if (!data.is_object()) return {false, "<top level>"};
  // The fallback serves only a missing key. A key that is present with null yields null: without
  // next_analysis_at the value is 0.0, but "next_analysis_at": null makes real_of throw and the
  // load fail.
  auto get = [&data](const char* key, Json fallback) {
    auto it = data.find(key);
    return it == data.end() ? std::move(fallback) : *it;
  };
  // Used as the closing loss limit when the record has none, so that a record without that key
  // follows the configured line.
  const double fixed_line = config.get(keys::exit_max_floating_loss);
  using Step = std::pair<const char*, std::function<void()>>;
  // The order matters in two ways: it decides which key is reported when several are bad, and
  // which fields are already changed at that point. The lambdas hold references to locals and
  // arguments, so the list must not outlive this call.
  const std::vector<Step> steps = {
      {"smart_enabled", [&] { s.smart_enabled = loose::truthy(get("smart_enabled", false)); }},
      {"mode", [&] { s.mode = loose::text(get("mode", std::string(MODE_IDLE))); }},
      {"trading_until", [&] { s.trading_until = timestamp_of(get("trading_until", nullptr)); }},
      {"next_analysis_at", [&] { s.next_analysis_at = real_of(get("next_analysis_at", 0.0)); }},
      {"large_trend_probability", [&] { s.large_trend_probability = real_of(get("large_trend_probability", 0.0)); }},
      {"large_trend_rising_count", [&] { s.large_trend_rising_count = integer_of(get("large_trend_rising_count", 0)); }},
      {"observation_until", [&] { s.observation_until = timestamp_of(get("observation_until", nullptr)); }},
      {"high_drawdown_exit_active",
       [&] { s.high_drawdown_exit_active = loose::truthy(get("high_drawdown_exit_active", false)); }},
      {"exit_committed", [&] { s.exit_committed = loose::truthy(get("exit_committed", false)); }},
      {"adaptive_closing",
       [&] {
         // The current settings have the last word: a state saved with adaptive closing on comes
         // back with it off if AI4 is now disabled.
         s.adaptive_closing = loose::truthy(get("adaptive_closing", false)) && config.get(keys::ai4_enabled);
       }},
      {"closing_loss_limit", [&] { s.closing_loss_limit = real_of(get("closing_loss_limit", fixed_line)); }},
      {"next_closing_analysis_at", [&] { s.next_closing_analysis_at = real_of(get("next_closing_analysis_at", 0.0)); }},
      {"closing_recovery_probability",
       [&] { s.closing_recovery_probability = optional_real(get("closing_recovery_probability", nullptr)); }},
      {"closing_immediate_exit", [&] { s.closing_immediate_exit = loose::truthy(get("closing_immediate_exit", false)); }},
      {"closing_level", [&] { s.closing_level = loose::text(get("closing_level", "")); }},
      {"closing_target_floating_profit",
       [&] { s.closing_target_floating_profit = optional_real(get("closing_target_floating_profit", nullptr)); }},
      {"closing_target_price", [&] { s.closing_target_price = optional_real(get("closing_target_price", nullptr)); }},
      {"exit_reason", [&] { s.exit_reason = loose::text(get("exit_reason", "")); }},
      {"recent_exit_event",
       [&] {
         Json event = get("recent_exit_event", nullptr);
         s.recent_exit_event = event.is_object() ? std::move(event) : Json(nullptr);
       }},
      {"consecutive_stop_losses",
       [&] {
         // Null counts as 0 here and does not reach integer_of. The clamp then keeps the count
         // between 0 and the limit, so -2 becomes 0.
         const Json value = get("consecutive_stop_losses", 0);
         const std::int64_t count = value.is_null() ? 0 : integer_of(value);
         s.consecutive_stop_losses = std::clamp<std::int64_t>(count, 0, CONSECUTIVE_STOP_LOSS_LIMIT);
       }},
      {"martingale_frequency_outcomes",
       [&] {
         // The cut comes before the conversion, so a bad item older than the kept ones does no
         // harm, while a bad one among them fails the load. Nonzero numbers become 1. The local
         // vector keeps the previous outcomes in place if an item throws.
         const Json items = newest(get("martingale_frequency_outcomes", nullptr), FREQUENCY_OUTCOME_LIMIT);
         std::vector<int> outcomes;
         for (const auto& item : items) outcomes.push_back(integer_of(item) != 0 ? 1 : 0);
         s.martingale_frequency_outcomes = std::move(outcomes);
       }},
      {"martingale_frequency_cycles",
       [&] {
         // Rows that are not objects are skipped after the newest ones were picked, so they use up
         // places: a limit's worth of rows with two bad ones restores two fewer, and older rows do
         // not fill in.
         Json rows = Json::array();
         for (const auto& item : newest(get("martingale_frequency_cycles", nullptr), FREQUENCY_CYCLE_LIMIT))
           if (item.is_object()) rows.push_back(restore_frequency_cycle(item));
         s.martingale_frequency_cycles = std::move(rows);
       }},
      {"execution_feedback",
       [&] {
         Json rows = Json::array();
         for (const auto& item : newest(get("execution_feedback", nullptr), EXECUTION_FEEDBACK_LIMIT))
           if (item.is_object()) rows.push_back(restore_execution_feedback(item));
         s.execution_feedback = std::move(rows);
       }},
      {"last_filter_ai3_key", [&] { last_filter_ai3_key = loose::text(get("last_filter_ai3_key", "")); }},
      {"martingale_plan",
       [&] {
         Json plan = get("martingale_plan", nullptr);
         s.martingale_plan = plan.is_object() ? std::move(plan) : Json(nullptr);
       }},
  };
  for (const auto& [key, apply] : steps) {
    try {
      // Only ConversionFailed becomes a named result; other exceptions go on to the caller.
      apply();
    } catch (const ConversionFailed&) {
      return {false, key};
    }
  }
  return {};
}

// A close that was under way is turned into a waiting exit with immediate exit set, so the intent
// to close survives the restart although the command does not. Other modes are left alone, which
// makes a second call harmless.
void restore_committed_close(RuntimeState& s) {
  if (s.mode != MODE_CLOSING) return;
  s.mode = std::string(MODE_WAITING_EXIT);
  s.exit_committed = false;
  s.adaptive_closing = false;
  s.closing_immediate_exit = true;
  s.closing_level = std::string(LEVEL_RECOVER_COMMITTED_EXIT);
  // The record does not save this id, so an id still held in memory cannot belong to the loaded
  // state.
  s.close_command_id.clear();
}

// A truthy mark in the plan means the state was saved while orders were being submitted. Some may
// have been placed, so the plan is kept as partially placed. The mark is erased, so a second call
// returns false; true tells the caller that the state changed.
bool restore_interrupted_submission(RuntimeState& s) {
  Json& plan = s.martingale_plan;
  if (!plan.is_object() || !loose::truthy(loose::member(plan, std::string(PLAN_SUBMISSION_MARK)))) return false;
  plan.erase(std::string(PLAN_SUBMISSION_MARK));
  plan["partially_placed"] = true;
  if (s.mode == MODE_PLAN_VALIDATING) s.mode = std::string(MODE_AI_PENDING_ACTIVE);
  // A saved deadline wins. Only when there is none is it taken from the plan's authorization
  // deadline, and a missing, non-finite or non-positive one leaves it unset.
  if (!s.trading_until) {
    const double deadline = loose::finite_or(loose::member(plan, "authorization_deadline"), 0.0);
    if (deadline > 0.0) s.trading_until = local_timestamp(from_epoch_seconds(deadline));
  }
  return true;
}

// The refill mark holds a map from side to the side plan that was being placed. Each usable one is
// moved into the plan's sides, so orders that may have been placed for it still have a plan.
bool restore_interrupted_refills(RuntimeState& s) {
  Json& plan = s.martingale_plan;
  if (!plan.is_object()) return false;
  const std::string mark(PLAN_REFILL_MARK);
  const auto found = plan.find(mark);
  bool restored = false;
  if (found != plan.end()) {
    if (found->is_object()) {
      if (!plan["sides"].is_object()) plan["sides"] = Json::object();
      for (const auto& [side, side_plan] : found->items()) {
        const Json& held = loose::member(plan["sides"], side);
        // A refill without levels describes no orders, so there is nothing to take over.
        if (!side_plan.is_object() || loose::member(side_plan, "levels").empty()) continue;
        // A side that already has levels keeps them; the marked refill only fills a side that is
        // missing or empty.
        if (held.is_object() && !loose::member(held, "levels").empty()) continue;
        Json taken = side_plan;
        taken["partially_placed"] = true;
        plan["sides"][side] = std::move(taken);
        // The side has a plan again, so the retry time noted while it had none must not stay
        // behind.
        if (loose::member(plan, "side_retry_at").is_object()) plan["side_retry_at"].erase(side);
        restored = true;
      }
    }
    // Erased only after the loop, which reads from it. This also removes a mark that is not an
    // object.
    plan.erase(mark);
  }
  // The refills of the last run ended with it.
  if (plan.contains("replenishing_sides")) plan["replenishing_sides"] = Json::array();
  // True only if a side was taken over. The plan may have changed even when this is false, since
  // the mark and the list of replenishing sides are cleared regardless.
  return restored;
}

// ---- The once-shared root file -------------------------------------------------------------------

namespace {

constexpr std::string_view kSharedStateGroup = "shared_runtime_state";

// One sign is enough: the hybrid wait mode, a lineage map, a risk limit source that begins with
// "hybrid_equity_", or a side with the hybrid profit target. They are tested one after another
// because a record may carry just one of them.
bool hybrid_marked(const Json& record) {
  if (loose::text(loose::member(record, "mode")) == MODE_HYBRID_SYNC_WAIT) return true;
  const Json& plan = loose::member(record, "martingale_plan");
  if (!plan.is_object()) return false;
  if (loose::member(plan, "hybrid_lineage").is_object()) return true;
  if (loose::text(loose::member(plan, "risk_limit_source")).rfind("hybrid_equity_", 0) == 0) return true;
  const Json& sides = loose::member(plan, "sides");
  if (sides.is_object())
    for (const auto& [name, side] : sides.items())
      if (loose::text(loose::member(side, "profit_target_source")) == "hybrid_configured_collective_target") return true;
  return false;
}

// The traded symbols the record names: its plan's, and the one inside its AI3 filter key
// ("{scope}|{symbol}|{session start}").
std::vector<std::string> named_symbols(const Json& record) {
  std::vector<std::string> out;
  const std::string plan_symbol = loose::upper(loose::trim(loose::text(loose::member(loose::member(record, "martingale_plan"), "symbol"))));
  if (!plan_symbol.empty()) out.push_back(plan_symbol);
  const std::string key = loose::text(loose::member(record, "last_filter_ai3_key"));
  const auto last = key.rfind('|');
  // For the key "s|ABC|t", last is 5 and before is 1, so the symbol is the 3 characters from index
  // 2, "ABC". A key with a single bar names no symbol. The test for last > 0 keeps last - 1 from
  // wrapping.
  if (last != std::string::npos && last > 0) {
    const auto before = key.rfind('|', last - 1);
    const std::string symbol =
        loose::upper(loose::trim(key.substr(before == std::string::npos ? 0 : before + 1, last - (before == std::string::npos ? 0 : before + 1))));
    if (!symbol.empty() && before != std::string::npos) out.push_back(symbol);
  }
  return out;
}

// The name goes into the log, the marker and the suffix of the carried file, so changing a text
// here changes a file name too.
std::string_view owner_name(SharedStateOwner owner) {
  switch (owner) {
    case SharedStateOwner::kMartingale: return "martingale";
    case SharedStateOwner::kHybrid: return "hybrid";
    case SharedStateOwner::kExchange: return "exchange";
    case SharedStateOwner::kUnknown: break;
  }
  return "unknown";
}

// `wanted`, or "<wanted>-N" with the first N from 1 that names nothing yet.
std::filesystem::path free_aside_path(const std::filesystem::path& wanted) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as a
  // taken name.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(wanted, ec))) return wanted;
  for (int n = 1;; ++n) {
    std::filesystem::path next(wanted.string() + "-" + std::to_string(n));
    if (!std::filesystem::exists(std::filesystem::symlink_status(next, ec))) return next;
  }
}

// Tells whether the record asks for trading or closing, or holds a plan. It decides whether an
// unknown record must be rewritten and whether the caller hears that something was withheld. A new
// field that starts activity belongs here and in without_run_requests.
bool requests_something(const Json& record) {
  const std::string mode = loose::text(loose::member(record, "mode"));
  return loose::truthy(loose::member(record, "smart_enabled")) || mode == MODE_CLOSING || mode == MODE_WAITING_EXIT ||
         loose::truthy(loose::member(record, "exit_committed")) || loose::member(record, "martingale_plan").is_object();
}

}  // namespace

// Hybrid marks are tested first, then the symbols, and each symbol named must point to the same
// side. With XAUUSD for MT5 and XAUUSDT for the exchange, a record naming only XAUUSDT is the
// exchange's; one naming both, or a third symbol, is unknown.
SharedStateOwner shared_runtime_state_owner(const Json& record, std::string_view mt5_symbol,
                                            std::string_view exchange_symbol) {
  if (!record.is_object()) return SharedStateOwner::kUnknown;
  if (hybrid_marked(record)) return SharedStateOwner::kHybrid;
  const std::string mt5 = loose::upper(loose::trim(mt5_symbol));
  const std::string exchange = loose::upper(loose::trim(exchange_symbol));
  bool any_mt5 = false;
  bool any_exchange = false;
  bool any_other = false;
  for (const std::string& symbol : named_symbols(record)) {
    const bool is_mt5 = !mt5.empty() && symbol == mt5;
    const bool is_exchange = !exchange.empty() && symbol == exchange;
    // The flags are equal when the symbol matches neither setting or when both settings are the
    // same. An empty setting matches nothing.
    if (is_mt5 == is_exchange) {
      any_other = true;  // neither, or both: tells nothing
    } else {
      any_mt5 = any_mt5 || is_mt5;
      any_exchange = any_exchange || is_exchange;
    }
  }
  // Equal flags mean that both sides were named or that no symbol was found at all; neither case
  // decides anything.
  if (any_other || any_mt5 == any_exchange) return SharedStateOwner::kUnknown;
  if (any_exchange) return SharedStateOwner::kExchange;
  // The MT5 symbol alone is also the hybrid executor's; only a plain ladder's budget tells them apart.
  const Json& plan = loose::member(record, "martingale_plan");
  if (loose::text(loose::member(plan, "risk_limit_source")) == "legacy_high_drawdown_safe_exit")
    return SharedStateOwner::kMartingale;
  return SharedStateOwner::kUnknown;
}

// Returns a copy in which whatever could restart trading or closing is reset, while histories, the
// stop-loss count, the trend values and the AI3 filter key stay.
Json without_run_requests(const Json& record) {
  if (!record.is_object()) return record;
  Json out = record;
  // Only keys that are already there are reset, so the cleaned record gains none that its writer
  // did not use.
  auto set = [&out](const char* key, Json value) {
    if (out.contains(key)) out[key] = std::move(value);
  };
  set("smart_enabled", false);
  set("mode", std::string(MODE_IDLE));
  set("trading_until", nullptr);
  set("next_analysis_at", 0.0);
  set("high_drawdown_exit_active", false);
  set("exit_committed", false);
  set("adaptive_closing", false);
  set("next_closing_analysis_at", 0.0);
  set("closing_recovery_probability", nullptr);
  set("closing_immediate_exit", false);
  set("closing_level", "");
  set("closing_target_floating_profit", nullptr);
  set("closing_target_price", nullptr);
  set("exit_reason", "");
  set("martingale_plan", nullptr);
  return out;
}

std::filesystem::path shared_runtime_state_marker(const std::filesystem::path& root) {
  return legacy_claim_marker_path(root, kSharedStateGroup);
}

// Returns true if requests in the root file were kept from its next reader. The marker makes this
// a one-time answer: later calls return false, so the caller must act on the first result.
bool sort_shared_runtime_state(const std::filesystem::path& root, const Config& settings, spdlog::logger& logger) {
  namespace fs = std::filesystem;
  // Callers in this process take turns, so a second one finds the marker of the first and does not
  // sort the file in the middle of its moves.
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  const fs::path marker = shared_runtime_state_marker(root);
  std::error_code ec;
  if (fs::exists(marker, ec)) return false;
  const fs::path shared = root / RUNTIME_STATE_FILE;
  bool withheld = false;
  try {
    // Without a root file the marker is still written, with "none", so a file that appears there
    // later is not sorted.
    std::string_view owner_text = "none";
    if (fs::exists(shared, ec)) {
      std::optional<Json> record;
      try {
        record = parse_json(read_text_file(shared));
      } catch (const std::exception&) {
        record.reset();  // the controller's own load keeps a damaged file aside
      }
      // The default also covers a file that did not parse or is not an object. It leads into
      // neither branch below, which is why they may use *record without a check, and the file
      // stays where it is.
      SharedStateOwner owner = SharedStateOwner::kMartingale;
      if (record && record->is_object())
        owner = shared_runtime_state_owner(*record, settings.get(keys::trading_symbol),
                                           settings.get(keys::martingale_exchange_symbol));
      owner_text = owner_name(owner);
      if (owner == SharedStateOwner::kHybrid || owner == SharedStateOwner::kExchange) {
        const fs::path own = root / (owner == SharedStateOwner::kHybrid ? HYBRID_UNBOUND_STATE_FILE : EXCHANGE_UNBOUND_STATE_FILE);
        fs::create_directories(own.parent_path());
        // The copy comes before the rename, so the state exists under at least one name
        // throughout. If the copy throws, the root file is untouched and no marker is written.
        copy_legacy_file_once(shared, own);
        fs::rename(shared, fs::path(shared.string() + ".carried_to_" + std::string(owner_text)));
        withheld = requests_something(*record);
        logger.info("Shared runtime state carried to its owner={}", owner_text);
      } else if (owner == SharedStateOwner::kUnknown && requests_something(*record)) {
        // The original is the only trace of which writer made it: it goes aside before the rewrite,
        // as a second name of the same file, so the root file is never missing (a kill between the two
        // steps leaves both, and the next start sorts again).
        const fs::path original = free_aside_path(fs::path(shared.string() + std::string(UNKNOWN_OWNER_ORIGINAL_SUFFIX)));
        std::error_code linked;
        fs::create_hard_link(shared, original, linked);
        // Used where a hard link cannot be made. This overload throws on failure, which skips the
        // rewrite below, so the original is not overwritten before it has a second name.
        if (linked) fs::copy_file(shared, original);
        // The write has to replace the file and not change its bytes in place: with a hard link,
        // the name set aside shares those bytes and would lose the original too.
        write_file_atomic(shared, loose::dump(without_run_requests(*record), kStateStyle));
        withheld = true;
        logger.warn("Shared runtime state of unknown owner: its smart flag, exit request and plan were not carried over");
      }
    }
    Json done = Json::object();
    done["owner"] = std::string(owner_text);
    // Comes last, so an exception in an earlier step leaves no marker and the next call tries
    // again.
    write_json_atomic(marker, done);
  } catch (const std::exception& error) {
    logger.warn("Could not sort the shared runtime state: {}", error.what());
  }
  // Keeps its value if only the marker failed to be written, so the caller still learns that
  // requests were withheld.
  return withheld;
}

}  // namespace brightloom::martingale

/*
 * Turns the budget settings, the balance and the AI's recommendation into a risk percentage per
 * entry, and derives the neutral reference volume. budget_inputs validates and caps the settings
 * first; risk_budget_limit_pct and execution_auto_risk_pct then apply the budget mode and the
 * scope. Confidence acts through confidence_risk_scale, whose factor limits the AI's request in
 * effective_auto_risk_pct. The history functions look back through closed trades for the latest
 * net winner, which sizing_context reports next to the reference values. No state is kept between
 * calls.
 */
#include "brightloom/trading/position_sizing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "brightloom/base/errors.h"

namespace brightloom {
namespace {

// The finiteness test comes before the decimal conversion, and an empty result lets the caller
// raise its own message for a bad setting.
std::optional<Decimal> finite_setting(const Config& config, keys::NumberKey key) {
  const double value = config.get(key);
  if (!std::isfinite(value)) return std::nullopt;
  return decimal::from_double(value);
}

std::string lowered_setting(const Config& config, keys::TextKey key) {
  return loose::lower(loose::trim(config.get(key)));
}

struct BudgetInputs {
  Decimal capital;
  Decimal configured;
  Decimal absolute;
};

BudgetInputs budget_inputs(const Config& config, const Decimal& balance) {
  const auto configured = finite_setting(config, keys::pure_ai_max_risk_pct);
  const auto absolute = finite_setting(config, keys::pure_ai_absolute_max_risk_pct);
  if (!(balance > 0) || !configured || !(*configured > 0) || !absolute || !(*absolute > 0)) {
    throw ValueError("账户余额与风险预算必须为有限正数");
  }
  const Decimal fifty = 50;
  // Both percentages stop at 50, and the configured one also at the absolute one: 60 configured
  // with 80 absolute becomes 50 and 50, while 3 with 2 becomes 2 and 2.
  return {balance, std::min({*configured, *absolute, fifty}), std::min(*absolute, fifty)};
}

// Counts below 1 are taken as 1, so the divisions by this value cannot meet a zero.
Decimal count_of(std::int64_t entries) { return Decimal(std::max<std::int64_t>(1, entries)); }

std::string lowered(std::string_view text) { return loose::lower(loose::trim(text)); }

}  // namespace

std::string auto_budget_mode(const Config& config) {
  std::string mode = lowered_setting(config, keys::pure_ai_auto_budget_mode);
  if (mode != "ai_dynamic" && mode != "balance_pct" && mode != "fixed_amount") {
    throw ValueError("自动仓位预算方式无效，请重新保存交易员设置");
  }
  return mode;
}

bool per_order_budget(const Config& config) {
  const std::string scope = lowered_setting(config, keys::pure_ai_risk_scope);
  if (scope != "per_plan" && scope != "per_order") throw ValueError("自动仓位预算范围无效，请重新保存交易员设置");
  return scope == "per_order";
}

// The scope is read only in the "ai_dynamic" mode, so an invalid scope raises no error here in the
// other two modes.
bool legacy_dynamic_budget(const Config& config) {
  return auto_budget_mode(config) == "ai_dynamic" && !per_order_budget(config);
}

Decimal risk_budget_limit_pct(const Config& config, const Decimal& balance, std::int64_t entries) {
  const BudgetInputs inputs = budget_inputs(config, balance);
  const std::string mode = auto_budget_mode(config);
  Decimal budget = inputs.configured;
  if (mode == "fixed_amount") {
    const auto amount = finite_setting(config, keys::pure_ai_risk_amount);
    if (!amount || !(*amount > 0)) throw ValueError("固定金额风险预算必须为有限正数");
    // A fixed amount of 50 on a balance of 1000 becomes 5 percent, which makes it comparable with
    // the percentage caps.
    budget = decimal::divide(*amount * 100, inputs.capital);
  }
  const Decimal multiplier = per_order_budget(config) ? count_of(entries) : Decimal(1);
  // The absolute cap is applied after the multiplication: 2 percent for each of 3 orders asks for
  // 6, and an absolute cap of 5 leaves 5 for the plan.
  return std::min(Decimal(budget * multiplier), inputs.absolute);
}

// The AI's recommendation may arrive for the whole plan or already split; recommendation_divided
// says which. The scope and this flag together decide whether the entry count multiplies, divides
// or leaves the value alone.
Decimal execution_auto_risk_pct(const Config& config, const Decimal& balance, const std::optional<Decimal>& recommended,
                                const Json& confidence, std::int64_t entries, bool recommendation_divided) {
  const BudgetInputs inputs = budget_inputs(config, balance);
  const Decimal count = count_of(entries);
  const std::string mode = auto_budget_mode(config);
  const bool per_order = per_order_budget(config);
  Decimal risk = 0;
  if (mode == "ai_dynamic") {
    Decimal requested = recommended.value_or(Decimal(0));
    // In the per-order scope a split recommendation is put together again before the caps judge
    // it: 0.5 for each of 3 entries is checked as 1.5 against the configured risk of one order.
    if (recommendation_divided && per_order) requested *= count;
    risk = effective_auto_risk_pct(requested, inputs.configured, confidence);
    // A per-plan budget is shared by the entries, so 1.5 percent over 3 entries gives 0.5 each. A
    // recommendation that came in split is already such a share and must not be divided twice.
    if (!per_order && !recommendation_divided) risk = decimal::divide(risk, count);
  } else {
    // The entry count is left at its default of 1 on purpose of scope: the result is the budget of
    // one order or of one plan, and the next line splits the latter.
    risk = risk_budget_limit_pct(config, balance);
    if (!per_order) risk = decimal::divide(risk, count);
  }
  // This last bound holds in each mode: with an absolute cap of 6 and 3 entries no entry gets more
  // than 2, so together they stay within 6.
  return std::min(risk, decimal::divide(inputs.absolute, count));
}

Decimal neutral_reference_risk_pct(const Decimal& configured) {
  return configured > 0 ? Decimal(configured * REFERENCE_RISK_FRACTION) : Decimal(0);
}

double normalized_confidence(const Json& value) { return loose::percent(value, 0.0); }

// The scale is found by walking the anchor pairs upwards and interpolating in the first pair whose
// right end reaches the confidence.
Decimal confidence_risk_scale(const Json& confidence) {
  static const std::array<std::pair<Decimal, Decimal>, 6> anchors = {{{Decimal(0), Decimal("0.12")},
                                                                      {Decimal(55), Decimal("0.25")},
                                                                      {Decimal(65), Decimal("0.38")},
                                                                      {Decimal(75), Decimal("0.58")},
                                                                      {Decimal(85), Decimal("0.78")},
                                                                      {Decimal(100), Decimal("1.00")}}};
  const Decimal v = decimal::from_double(normalized_confidence(confidence));
  for (std::size_t i = 1; i < anchors.size(); ++i) {
    const auto& [left, left_scale] = anchors[i - 1];
    const auto& [right, right_scale] = anchors[i];
    if (right >= v) {
      // A confidence of 60 lies halfway between 55 and 65, so the scale is 0.25 + 0.13 x 0.5 =
      // 0.315. The lower bound of 0 keeps a value below the left anchor at that anchor's scale.
      const Decimal fraction = std::max(Decimal(0), decimal::divide(v - left, right - left));
      return left_scale + (right_scale - left_scale) * fraction;
    }
  }
  return anchors.back().second;
}

Decimal effective_auto_risk_pct(const std::optional<Decimal>& recommended, const Decimal& configured,
                                const Json& confidence) {
  if (!(configured > 0)) return 0;
  const Decimal requested =
      recommended && *recommended > 0 ? *recommended : neutral_reference_risk_pct(configured);
  const Decimal ceiling = configured * confidence_risk_scale(confidence);
  // The smallest of three bounds wins. With 2 percent configured and confidence 75 the ceiling is
  // 1.16: a request of 1.5 is cut to 1.16, while a missing one uses 0.5 and passes unchanged.
  return std::max(Decimal(0), std::min({requested, configured, ceiling}));
}

Decimal reference_position_size(const Decimal& balance, const Decimal& configured_risk_pct,
                                const Decimal& typical_loss_per_unit, const Decimal& step, const Decimal& minimum,
                                const Decimal& maximum) {
  if (!(balance > 0) || !(configured_risk_pct > 0) || !(typical_loss_per_unit > 0) || !(step > 0)) return 0;
  // A balance of 10000 at 1 percent gives 100 in cash, of which a quarter, 25, is used. At a
  // typical loss of 7 per unit that is about 3.57 units, or 3.5 with a step of 0.1.
  const Decimal cash = decimal::divide(balance * configured_risk_pct, 100) * REFERENCE_RISK_FRACTION;
  Decimal size = decimal::floor_to_step(decimal::divide(cash, typical_loss_per_unit), step);
  // A maximum of 0 means that there is no cap.
  if (maximum > 0) size = std::min(size, maximum);
  // A size below the minimum becomes 0 instead of being raised, because raising it would risk more
  // than the budget allows.
  return size >= minimum ? size : Decimal(0);
}

Decimal cap_multi_position_size(const Decimal& value, const Decimal& reference_volume, const Decimal& step) {
  if (!(reference_volume > 0) || !(step > 0)) return value;
  const Decimal ceiling = decimal::floor_to_step(reference_volume * Decimal("1.15"), step);
  // At least one step stays allowed: a reference of 0.005 with step 0.01 floors to 0, and the cap
  // is then 0.01. A reference of 0.02 gives 0.023, floored to 0.02.
  return std::min(value, std::max(step, ceiling));
}

SuccessfulReference latest_successful_reference(const Json& records, std::string_view venue, std::string_view symbol) {
  if (!records.is_array()) return {};
  const std::string want_venue = lowered(venue);
  const std::string want_symbol = lowered(symbol);
  // The records are expected oldest first, the order in which TradeLifecycleJournal::recent
  // returns them, so the walk from the back meets the newest first.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const Json& record = *it;
    if (!want_venue.empty() && lowered(loose::text(loose::member(record, "venue"))) != want_venue) continue;
    if (!want_symbol.empty() && lowered(loose::text(loose::member(record, "symbol"))) != want_symbol) continue;
    auto read = [&](std::string_view key, bool required) -> std::optional<Decimal> {
      const Json& value = loose::member(record, key);
      // A missing profit disqualifies the record, whereas a missing fee, quantity or balance
      // counts as 0. A missing quantity still fails the test for a positive quantity below.
      if (value.is_null()) return required ? std::nullopt : std::optional<Decimal>(Decimal(0));
      return decimal::from_json(value);
    };
    const auto pnl = read("realized_pnl", true);
    const auto fees = read("fees", false);
    const auto quantity = read("filled_quantity", false);
    const auto balance = read("account_balance_at_entry", false);
    // A value that is present but unreadable skips the whole record, so it is not mistaken for a
    // zero fee or balance.
    if (!pnl || !fees || !quantity || !balance) continue;
    if (*pnl - *fees > 0 && *quantity > 0) return {*quantity, *balance > 0 ? *balance : Decimal(0)};
  }
  return {};
}

Decimal latest_successful_volume(const Json& records, std::string_view venue, std::string_view symbol) {
  return latest_successful_reference(records, venue, symbol).volume;
}

Json sizing_context(const Json& records, std::string_view venue, std::string_view symbol,
                    const SizingContextInputs& inputs) {
  // Any mode other than "fixed" is reported as "auto", and the fields that belong to the mode not
  // in use are null.
  const bool fixed = lowered(inputs.sizing_mode) == "fixed";
  const SuccessfulReference latest = latest_successful_reference(records, venue, symbol);
  auto text = [](const Decimal& value) { return Json(decimal::format(value)); };
  return Json{
      {"sizing_mode", fixed ? "fixed" : "auto"},
      {"user_fixed_volume", fixed ? text(inputs.fixed_volume) : Json(nullptr)},
      {"neutral_reference_volume", fixed ? Json(nullptr) : text(inputs.reference_volume)},
      {"reference_typical_stop_distance", fixed ? Json(nullptr) : text(inputs.typical_stop_distance)},
      {"configured_max_risk_pct", text(inputs.configured_risk_pct)},
      {"neutral_reference_risk_pct",
       fixed ? Json(nullptr) : text(inputs.configured_risk_pct * REFERENCE_RISK_FRACTION)},
      {"current_balance", text(inputs.current_balance)},
      {"latest_profitable_trade_for_review_only",
       {{"volume", decimal::format(latest.volume)}, {"entry_balance", decimal::format(latest.balance)}}},
      {"confidence_risk_policy",
       "参考手数由当前资金、自动风险、品种常见止损距离和合约规格生成。低置信度可明显低于参考，中等置信度通常接近参考，"
       "较高置信度在证据充分时可明显高于参考；这是判断框架而非倍数配额。"},
      {"stop_distance_policy",
       "实际数量必须按本单真实SL重新反算；SL越远，同一风险预算下数量必须越小，禁止同时扩大止损和数量来放大总风险。"},
      {"multi_position_policy",
       "自动模式的多仓位每层保持中等、接近或略低于参考手数，不允许每层都按高置信度显著放大；组合仍共享总风险。"},
      {"authority",
       "固定模式每层只使用用户固定手数，忽略AI风险建议和参考手数；自动模式由AI建议风险，规则程序按实际止损、合约规格和用户"
       "风险上限计算。上一笔订单仅供复盘，不限制本单。"}};
}

}  // namespace brightloom

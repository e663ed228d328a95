/*
 * Drives the status window by a self-renewing timer pass. _refresh sets a few labels, starts an
 * engine step and a snapshot worker, then books its successor without waiting for either. The
 * worker posts its PassData to show, and render turns that into a StatusTable for apply before
 * handing the same data to the curve method of the routed engine. Pace flags left behind by show
 * and render decide the delay that the next _refresh picks, so a mode change reaches the timer one
 * result late. Curve methods pick the store first, because draw and the range controls work on
 * whichever store is active in curves_.
 */
#include "ui/status_refresh.h"

#include <algorithm>
#include <cmath>

#include <QLabel>
#include <QPushButton>
#include <fmt/format.h>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/runtime/config_keys.h"
#include "ui/ai_cards.h"
#include "ui/app.h"
#include "ui/curve_calendar.h"
#include "ui/curve_chart.h"
#include "ui/trading_controls.h"
#include "ui/widget_text.h"

namespace brightloom::ui {

namespace {

// Used alone by show_mt5_curve and as the prefix of the point count in mt5_martingale_upkeep, so
// both lines open with the same words.
constexpr const char* DEMO_CURVE_STATUS = "当前使用演示曲线";

using display::StatusTable;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Gives nullopt both for an engine with no MT5 bridge and for a read that throws. The snapshot
// worker can therefore carry on with an empty snapshot instead of failing the whole pass.
std::optional<AccountState> display_read(TradingEngine& engine) {
  if (auto* attached = capability<Mt5Attached>(engine)) {
    try {
      return attached->mt5_bridge().read_state();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Wall-clock seconds, compared with last_curve_refresh_ and last_compaction_. The hybrid curve
// keeps its interval on steady_clock instead, so the two kinds of time must not be mixed.
double now_seconds() { return epoch_seconds(system_clock().now()); }

std::string money(double value) { return fmt::format("{:.2f}", value); }

}  // namespace

StatusRefresh::StatusRefresh(App& app) : app_(app) {
  const auto& core = app_.core();
  std::filesystem::path mailbox;
  // Without a bridge the path stays empty and CurveSelection is still built with it.
  if (core->bridge) mailbox = core->bridge->root();
  curves_ = std::make_unique<CurveSelection>(core->root, *core->config, mailbox);
  // The review worker keeps the engines and the trigger itself alive, so closing the window mid-review is safe.
  auto& workers = app_.workers();
  // The launcher lambda needs a pointer to the trigger that is still being constructed, so it
  // captures this box, which is filled right after make_shared returns. The box holds a weak_ptr
  // because the trigger is given the lambda: a shared_ptr in it would close an ownership cycle and
  // the trigger would never be freed.
  auto trigger = std::make_shared<std::weak_ptr<EodReviewTrigger>>();
  review_ = std::make_shared<EodReviewTrigger>(
      system_clock(), core->logger, [&workers, core, trigger](std::function<void()> work) {
        auto keep = std::make_shared<std::pair<std::shared_ptr<AppCore>, std::shared_ptr<EodReviewTrigger>>>(
            core, trigger->lock());
        workers.start("ai3-daily-review", std::move(work), keep);
      });
  *trigger = review_;
  // Draws what the active store already holds, so the chart need not wait for the first snapshot
  // to come back.
  if (auto* chart = this->chart()) chart->set_points(curves_->active()->display_points(curve_range_));
}

StatusRefresh::~StatusRefresh() = default;

// qobject_cast yields null for a missing widget as well as for one of another class, which is why
// callers test the result before using it.
CurveChart* StatusRefresh::chart() const { return qobject_cast<CurveChart*>(app_.widgets().chart); }

// Returns a copy made under the lock, since a worker may replace or erase the entry as soon as the
// lock is released.
std::string StatusRefresh::step_error(const TradingEngine* engine) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->step_errors.find(engine);
  return found == shared_->step_errors.end() ? std::string() : found->second;
}

bool StatusRefresh::controller_refresh_busy() const { return shared_->controller_busy.load(); }
bool StatusRefresh::exchange_martingale_refresh_busy() const { return shared_->exchange_busy.load(); }

// ---- The pass ----------------------------------------------------------------------------------

void StatusRefresh::_refresh() {
  // Leaving here books no successor, which is how the timer chain ends on closing.
  if (app_.closing()) return;
  Config& config = app_.config_data();
  ModeRouter& router = app_.controller();
  // Declared outside the try so the delay below can read it. If something throws before the mode
  // is known it stays false, and the failure can still ask for the fast pace.
  bool two_step = false;
  try {
    app_.vars().set("ai_provider", q(display::ai_provider_label(config.get(keys::ai_provider_mode))));
    app_.vars().set("telegram", q(app_.telegram_connection_text()));
    const std::string mode = router.active_mode();
    two_step = mode == MODE_TWO_STEP;
    // Two-step mode gets no background step from this pass, only the snapshot.
    if (!two_step) {
      TradingEngine& engine = router.controller();
      // The exchange martingale has a busy flag of its own, so one of its steps still running does
      // not hold back the step of another engine after a mode switch, and the reverse.
      if (&engine == app_.core()->exchange_martingale.get()) {
        start_step(shared_->exchange_busy, "exchange-martingale-refresh", "交易所马丁后台刷新",
                   "Exchange martingale refresh failed: {}");
      } else {
        _schedule_controller_refresh();
      }
    }
    // Only starts the worker. last_mode_ and fast_pace_, read further down, therefore still come
    // from an earlier result.
    start_snapshot_worker();
  } catch (const std::exception& error) {
    // The error is swallowed here so that control reaches the scheduling below; letting it escape
    // would stop the refresh for good.
    if (app_.logger()) app_.logger()->error("UI refresh failed: {}", error.what());
    if (!app_.closing()) app_.vars().set("message", QStringLiteral("刷新异常：") + q(error.what()));
    last_failed_ = true;
  }
  if (app_.closing()) return;
  // Two-step mode overrides both flags. If a martingale result left fast_pace_ true and the user
  // then switches to two-step, the very next delay is already computed with fast = false, before
  // any two-step result has arrived.
  const bool fast = !two_step && (fast_pace_ || last_failed_);
  next_delay_ms_ = display::refresh_delay_ms(config.get(keys::status_refresh_seconds), last_mode_, fast);
  app_._safe_after(next_delay_ms_, [this] { _refresh(); });
}

void StatusRefresh::_schedule_controller_refresh() {
  start_step(shared_->controller_busy, "controller-background-refresh", "后台状态刷新",
             "Controller background refresh failed: {}");
}

// Runs one router step on a worker. The job captures the core and the shared record by shared_ptr
// and copies both texts, so it uses nothing of this object. Passing shared_ as the last argument
// also matters because busy is a member of that record and has to outlive the job.
void StatusRefresh::start_step(std::atomic<bool>& busy, const char* name, const char* area, const char* log_text) {
  if (app_.closing()) return;
  auto core = app_.core();
  auto shared = shared_;
  const std::string area_text = area;
  const std::string log_format = log_text;
  app_.workers().start(
      busy, name,
      [core, shared, area_text, log_format] {
        // Kept outside the try so the catch can file the error under the engine that was being
        // stepped.
        TradingEngine* engine = nullptr;
        try {
          // The router is asked again on the worker, so the engine stepped is the one routed when
          // the job runs, not necessarily the one _refresh compared.
          engine = &core->router->controller();
          core->router->refresh();
          // Locked only after the step has returned. Holding the mutex across refresh would make
          // step_error, called from render on the UI thread, wait for the whole step.
          std::lock_guard lock(shared->mutex);
          shared->step_errors.erase(engine);
        } catch (const std::exception& error) {
          // Kept beside the engine rather than written into its live record; shown until the next good step.
          if (core->logger) core->logger->error(fmt::runtime(log_format), error.what());
          std::lock_guard lock(shared->mutex);
          shared->step_errors[engine] = explain_error(error, area_text);
        }
      },
      std::static_pointer_cast<void>(shared));
}

// Collects everything one display pass needs into a PassData. The worker itself never dereferences
// self: it only passes the pointer into the posted closure, where show is called.
void StatusRefresh::start_snapshot_worker() {
  auto core = app_.core();
  auto hand_back = app_.hand_back();
  auto shared = shared_;
  StatusRefresh* self = this;
  app_.workers().start(
      shared_->snapshot_busy, "status-snapshot",
      [core, hand_back, self] {
        PassData data;
        try {
          ModeRouter& router = *core->router;
          data.active_mode = router.active_mode();
          TradingEngine& engine = router.controller();
          data.engine = &engine;
          data.state = engine.engine_state();
          // The source of the snapshot depends on the engine: both martingale controllers carry it
          // in their record under "account", the exchange trader gets none because its curve reads
          // cached_balance from the attributes, and the rest use last_account.
          if (&engine == core->martingale.get()) {
            data.snapshot = account_state_copy(loose::member(data.state.record, "account"));
          } else if (&engine == core->exchange_martingale.get()) {
            data.snapshot = account_state_copy(loose::member(data.state.record, "account"));
            if (!data.snapshot) {
              if (auto* reader = capability<ExchangeMartingaleAccount>(engine)) {
                try {
                  // Fallback for when the record has no account yet. A failed read leaves the
                  // snapshot empty and the rest of the pass is still gathered.
                  data.snapshot = reader->read_exchange_fresh_state();
                } catch (const std::exception&) {
                }
              }
            }
          } else if (&engine != core->exchange.get()) {
            data.snapshot = account_state_copy(loose::member(data.state.attributes, "last_account"));
            // The bridge is read only when the engine kept no last account, which spares a read on
            // ordinary passes.
            if (!data.snapshot) data.snapshot = display_read(engine);
          }
          // Must come after the branches above, because the display status is built from the
          // snapshot they fill in.
          if (&engine == core->pure_ai.get()) data.detail = engine.display_status(data.snapshot);
          if (&engine == core->hybrid.get() && core->hybrid_martingale_executor) {
            data.martingale_plan =
                loose::member(core->hybrid_martingale_executor->engine_state().record, "martingale_plan");
          }
          if (core->config->get(keys::time_constraints_enabled)) {
            if (auto* session = capability<TradingSession>(engine)) {
              try {
                // If the session check throws, the flag keeps its false default and the expected
                // panel is shown as during the session.
                data.outside_session = !session->_in_trading_session();
              } catch (const std::exception&) {
              }
            }
          }
        } catch (const std::exception& error) {
          data.error = error.what();
          if (data.error.empty()) data.error = "无法读取引擎状态";
        }
        // Posted after a failure too, so that show can report it and set last_failed_.
        hand_back->post(0, [self, data = std::move(data)] { self->show(data); });
      },
      std::static_pointer_cast<void>(shared));
}

// Shows one worker result, or drops it if the window began closing in the meantime.
void StatusRefresh::show(const PassData& data) {
  if (app_.closing()) return;
  try {
    // Rethrown so that a failed gathering and a failed render share one path: log entry, message
    // field and last_failed_.
    if (!data.error.empty()) throw RuntimeError(data.error);
    // The pass and the AI cards after it set some labels in turn: each shows its last value once.
    const StatusBoard::Hold hold(app_.vars());
    render(data);
    // Reached only when render finished. A render that throws halfway leaves the flag set for the
    // next delay.
    last_failed_ = false;
  } catch (const std::exception& error) {
    if (app_.logger()) app_.logger()->error("UI refresh failed: {}", error.what());
    if (!app_.closing()) app_.vars().set("message", QStringLiteral("刷新异常：") + q(error.what()));
    last_failed_ = true;
  }
}

// Fills the table for the routed engine, adjusts it, writes it to the widgets and then updates the
// matching curve. The engine is identified by comparing its address with the engines in the core.
void StatusRefresh::render(const PassData& data) {
  const auto& core = app_.core();
  Config& config = app_.config_data();
  TradingEngine* engine = data.engine;
  // These two values feed the delay computed by the next _refresh.
  last_mode_ = data.state.mode;
  fast_pace_ = engine == core->martingale.get();
  StatusTable table;
  bool reason_follows = true;
  // Mode is tested before engine identity, and the curve selection below repeats the same order.
  // Keep the two chains aligned, or a table and a curve of different engines would appear
  // together.
  if (data.active_mode == MODE_TWO_STEP) {
    table = display::two_step_table(data.state, data.snapshot, config);
  } else if (engine == core->exchange.get()) {
    table = display::exchange_trader_table(data.state, config);
    reason_follows = false;
  } else if (engine == core->pure_ai.get()) {
    table = display::mt5_trader_table(data.state, data.snapshot, data.detail, config);
    reason_follows = false;
  } else if (engine == core->hybrid.get()) {
    table = display::hybrid_table(data.state, data.snapshot, data.martingale_plan, config);
  } else if (engine == core->exchange_martingale.get()) {
    table = display::exchange_martingale_table(data.state, data.snapshot, config);
  } else {
    table = display::mt5_martingale_table(data.state, data.snapshot, config);
  }
  // Added to the table before apply, since apply is what puts the fields on screen.
  display::apply_step_error(table, step_error(engine), reason_follows);
  // The setting is read again because it may have been switched off since the worker looked.
  // Outside the session the decision is replaced by a blank one that keeps martingale_layout, so
  // the card titles still match the engine. Hybrid mode keeps its own panel.
  if (table.expected && data.outside_session && config.get(keys::time_constraints_enabled) &&
      data.active_mode != MODE_HYBRID) {
    display::ExpectedInputs blank;
    blank.martingale = table.expected->martingale_layout;
    blank.outside_session = true;
    table.expected = display::expected_decision(blank);
  }
  // Stored as an empty text rather than left out, because apply touches only the keys present and
  // an old profile would otherwise stay visible.
  if (data.active_mode != MODE_PURE_AI) table.fields["profile"] = "";
  apply(table);

  if (data.active_mode == MODE_TWO_STEP) {
    two_step_curve(data);
  } else if (engine == core->exchange.get()) {
    exchange_trader_curve(data);
  } else if (engine == core->pure_ai.get()) {
    trader_curve(data);
  } else if (engine == core->hybrid.get()) {
    hybrid_curve(data);
  } else if (engine == core->exchange_martingale.get()) {
    // Without a snapshot the selection still runs, on a default AccountState, and the figures
    // carry "-" in place of a currency.
    auto selected = curves_->select_exchange_martingale(data.snapshot.value_or(AccountState{}));
    draw();
    set_status_line(selected.status);
    set_figures(selected.store, data.snapshot ? data.snapshot->currency : "-");
  } else {
    mt5_martingale_upkeep(data);
  }
  if (app_.ai_panel().ai_panel_visible()) app_.ai_panel()._refresh_ai_text();
  app_.refresh_ai_summaries();
}

// Writes a table to the window. Most keys go straight to the status board; dry_run has its own
// label, and smart is held back because it drives a button and an indicator as well.
void StatusRefresh::apply(const StatusTable& table) {
  StatusBoard& vars = app_.vars();
  const auto& widgets = app_.widgets();
  for (const auto& [key, text] : table.fields) {
    if (key == "dry_run") {
      set_text_if_changed(widgets.dry_label, q(text));
      continue;
    }
    if (key == "smart") continue;
    vars.set(key, q(text));
  }
  if (auto found = widgets.status_field_widgets.find("profile"); found != widgets.status_field_widgets.end()) {
    if (found->second.first) found->second.first->setVisible(table.show_profile);
    if (found->second.second) found->second.second->setVisible(table.show_profile);
  }
  if (auto smart = table.fields.find("smart"); smart != table.fields.end()) {
    // The on/off state is recovered by comparing wording, so whatever fills this field has to use
    // display::smart_text; any other text counts as off.
    const bool on = smart->second == display::smart_text(true);
    vars.set("smart", q(smart->second));
    app_.controls()._sync_smart_trade_button(on);
    if (widgets.smart_indicator) widgets.smart_indicator->set_enabled(on);
  }
  // A table with no expected panel leaves the previous one on screen.
  if (table.expected) apply_expected(*table.expected);
}

void StatusRefresh::apply_expected(const display::ExpectedPanel& panel) {
  StatusBoard& vars = app_.vars();
  const auto& widgets = app_.widgets();
  const auto titles = display::expected_card_titles(panel.martingale_layout);
  // Stops at the shorter of the two lists, so a layout with fewer labels or titles is never
  // indexed past its end.
  for (std::size_t i = 0; i < widgets.expected_value_title_labels.size() && i < titles.size(); ++i) {
    set_text_if_changed(widgets.expected_value_title_labels[i], q(titles[i]));
  }
  vars.set("expected_direction", q(panel.direction.text));
  vars.set("expected_confidence", q(panel.confidence));
  vars.set("expected_validity", q(panel.validity));
  // The order is the contract with panel.cards: index 0 is entry, 1 take-profit, 2 stop-loss and 3
  // the ratio.
  const char* cards[] = {"expected_entry", "expected_tp", "expected_sl", "expected_rr"};
  for (int i = 0; i < 4; ++i) vars.set(cards[i], q(panel.cards[i]));
  vars.set("expected_forecast", q(panel.forecast.text));
  // An empty colour leaves the label's present style alone instead of resetting it. A value of
  // "red" becomes "color: red;".
  auto colour = [&vars](QLabel* label, const std::string& value) {
    if (label && !value.empty()) vars.set_style(label, q("color: " + value + ";"));
  };
  colour(widgets.expected_direction_label, panel.direction.colour);
  colour(widgets.expected_forecast_label, panel.forecast.colour);
}

// ---- Curves ------------------------------------------------------------------------------------

void StatusRefresh::set_status_line(const std::string& text) {
  // Empty means nothing new to say, so the line already shown stays.
  if (text.empty()) return;
  set_text_if_changed(app_.findChild<QLabel*>(QStringLiteral("curve_status")), q(text));
}

void StatusRefresh::draw() {
  if (auto* chart = this->chart()) chart->set_points(curves_->active()->display_points(curve_range_));
}

// Writes both figures for the chosen range: 12.5 with currency USD shows as "12.50 USD", and with
// an empty currency as "12.50". A null store leaves the old figures standing.
void StatusRefresh::set_figures(const std::shared_ptr<CurveStore>& store, const std::string& currency) {
  if (!store) return;
  const std::string suffix = currency.empty() ? std::string() : " " + currency;
  app_.vars().set("day_pnl", q(money(store->range_pnl(curve_range_)) + suffix));
  app_.vars().set("max_gap", q(money(store->max_gap(curve_range_)) + suffix));
}

// Selects the account's MT5 curve and then makes it the active one. Callers rely on that second
// step, as they fetch their store through curves_->active() right after this call.
void StatusRefresh::show_mt5_curve(const std::string& mode, const std::optional<AccountState>& snapshot) {
  auto selected = curves_->select_mt5(mode, snapshot);
  if (selected.switched) {
    draw();
    set_status_line(selected.status);
  }
  // The demonstration file stands in for every account: the line says so, never "waiting for data".
  if (app_.config_data().get(keys::demo_curve_enabled)) set_status_line(DEMO_CURVE_STATUS);
  // True when another store was active before, for example after leaving an exchange mode; the
  // chart then has to be reloaded at once, without waiting for the refresh interval.
  if (curves_->make_active(curves_->mt5_curves())) {
    curves_->active()->refresh(curve_range_);
    draw();
  }
}

// Curve upkeep, compaction and the daily review for the MT5 martingale, each with its own
// condition. The account selection runs on every pass, so a changed account shows without waiting
// for the interval.
void StatusRefresh::mt5_martingale_upkeep(const PassData& data) {
  Config& config = app_.config_data();
  show_mt5_curve("martingale", data.snapshot);
  auto store = curves_->active();
  const double now = now_seconds();
  const bool online = data.snapshot && data.snapshot->online;
  const std::string currency = data.snapshot ? data.snapshot->currency : "";
  // With an interval of 5 and a last refresh at 100, a pass at 103 skips the block and one at 105
  // enters it. The initial 0.0 lets the first pass through.
  if (now - last_curve_refresh_ >= static_cast<double>(config.get(keys::curve_refresh_seconds))) {
    // Appended before refresh, so the new point is part of what gets drawn and measured.
    store->append_account(data.snapshot);
    const bool changed = store->refresh(curve_range_);
    auto* chart = this->chart();
    // A chart with no points is drawn even if the store reports no change, otherwise it could stay
    // empty after a reset.
    if (changed || (chart && !chart->has_points())) draw();
    set_figures(store, currency);
    const CurvePoints points = store->selected(curve_range_);
    if (config.get(keys::demo_curve_enabled)) {
      set_status_line(fmt::format("{} · 数据点 {}", DEMO_CURVE_STATUS, points.size()));
    } else if (!points.empty()) {
      const BeijingTime t = to_beijing(points.back().time);
      set_status_line(fmt::format("数据点 {} · 最后更新 {:04}-{:02}-{:02} {:02}:{:02}:{:02} · 本机账户记录", points.size(),
                                  t.year, t.month, t.day, t.hour, t.minute, t.second));
    } else {
      set_status_line(online ? "桥接在线，正在建立首个曲线数据点" : "等待桥接上线后记录 Balance / Equity");
    }
    // Set last, so an exception above leaves the old time and the next pass tries again.
    last_curve_refresh_ = now;
  }
  // Compaction runs at most once per 3600 seconds, and only while the record does not report
  // mt5_open as set. With last_compaction_ starting at 0.0, the first pass that meets this
  // condition compacts.
  if (!loose::truthy(loose::member(data.state.record, "mt5_open")) && now - last_compaction_ >= 3600) {
    store->compact(config.get(keys::curve_max_raw_points), config.get(keys::curve_retention_days));
    last_compaction_ = now;
  }
  if (auto* controller = dynamic_cast<martingale::Controller*>(data.engine)) {
    martingale::DailyReviewer& reviewer = controller->daily_reviewer();
    ReviewTarget target;
    target.daily_dir = reviewer.folders().daily_dir();
    // These closures hold a bare reference and a bare pointer into the controller. They stay valid
    // during a review because the launcher set up in the constructor gives the worker a share of
    // the core.
    target.run = [&reviewer](const std::string& day, const Json& digest, const std::function<bool()>& gate) {
      return reviewer.run(day, digest, gate);
    };
    target.in_trading_session = [controller] { return controller->_in_trading_session(); };
    target.claim_filter_review = [controller] { return controller->_claim_filter_ai3_review(); };
    // Called on every pass, outside the curve interval; whether a review starts is left to the
    // trigger.
    review_->maybe_run(data.active_mode, data.state.record, target, *store->points());
  }
}

// Shares last_curve_refresh_ with the martingale path, so right after a switch between the two the
// first append may wait for the rest of the running interval.
void StatusRefresh::trader_curve(const PassData& data) {
  show_mt5_curve("pure_mt5", data.snapshot);
  const double now = now_seconds();
  if (now - last_curve_refresh_ < static_cast<double>(app_.config_data().get(keys::curve_refresh_seconds))) return;
  auto store = curves_->active();
  store->append_account(data.snapshot);
  const bool changed = store->refresh(curve_range_);
  auto* chart = this->chart();
  if (changed || (chart && !chart->has_points())) draw();
  set_figures(store, data.snapshot ? data.snapshot->currency : "");
  last_curve_refresh_ = now;
}

// Picks a store in order of preference: the one selected for this account, the demo curve, then
// the store remembered from an earlier pass. The chosen store is made active, refreshed at
// intervals, and its figures and status line are rewritten on each pass.
void StatusRefresh::hybrid_curve(const PassData& data) {
  Config& config = app_.config_data();
  const std::string symbol = config.get(keys::trading_symbol);
  std::string currency = data.snapshot ? data.snapshot->currency : "";
  // Currency falls back from the snapshot to the configured one, then to "-".
  if (currency.empty()) currency = config.get(keys::account_currency);
  if (currency.empty()) currency = "-";
  std::shared_ptr<CurveStore> store;
  // Guards the remembered store. It is refused only if both identities are known and differ; a
  // snapshot without an identity, as when the bridge is offline, keeps the saved history on
  // screen.
  const std::string identity =
      data.snapshot ? canonical_curve_identity(data.snapshot->login, data.snapshot->server) : std::string();
  if (auto selected = curves_->select_mt5("hybrid", data.snapshot); selected.store) {
    store = selected.store;
    hybrid_store_ = store;
    hybrid_identity_ = store->account_identity();
  } else if (config.get(keys::demo_curve_enabled)) {
    store = curves_->mt5_curves();
  } else if (hybrid_store_ && !(!identity.empty() && !hybrid_identity_.empty() && identity != hybrid_identity_)) {
    store = hybrid_store_;
  }
  // Returns before make_active, so the store that was active stays so and only the texts say that
  // the account is awaited.
  if (!store) {
    app_.vars().set("day_pnl", q("0.00 " + currency));
    app_.vars().set("max_gap", QStringLiteral("等待MT5账户曲线"));
    set_status_line("混合模式账户曲线等待MT5账户身份同步");
    return;
  }
  const bool switched = curves_->make_active(store);
  const auto now = std::chrono::steady_clock::now();
  // A configured 0 or negative value becomes 1 second.
  const auto every = std::chrono::seconds(std::max<std::int64_t>(1, config.get(keys::curve_refresh_seconds)));
  // A newly activated store or a changed file path bypasses the interval, so the new curve appears
  // on this pass. The empty initial path also lets the first pass in.
  if (switched || store->path().string() != hybrid_refresh_file_ || now - hybrid_refresh_at_ >= every) {
    // An offline snapshot adds no point; the history is still refreshed and drawn.
    if (data.snapshot && data.snapshot->online) store->append_account(data.snapshot);
    const bool changed = store->refresh(curve_range_);
    auto* chart = this->chart();
    if (switched || changed || (chart && !chart->has_points())) draw();
    hybrid_refresh_at_ = now;
    hybrid_refresh_file_ = store->path().string();
  }
  // Written directly instead of through set_figures because this value carries an extra account
  // marker after the currency.
  app_.vars().set("max_gap", q(money(store->max_gap(curve_range_)) + " " + currency + "（账户）"));
  app_.vars().set("day_pnl", q(money(store->range_pnl(curve_range_)) + " " + currency));
  const CurvePoints points = store->selected(curve_range_);
  if (!points.empty()) {
    // One unattributed point in the displayed range is enough for the cautious wording.
    const bool unattributed = std::any_of(points.begin(), points.end(), [](const CurvePoint& p) {
      return p.attribution_status == CURVE_DEFAULT_STATUS;
    });
    const std::string login = data.snapshot && !data.snapshot->login.empty() ? data.snapshot->login : "已保存账户";
    set_status_line(fmt::format("混合模式账户曲线 · {} · {} · 数据点 {} · Balance/Equity为MT5账户数据；{}", symbol, login,
                                points.size(),
                                unattributed ? "当前变化来源未归因（MT5尚未提供成交/入金/费用流水）；不等同于混合策略收益"
                                             : "余额变化已按MT5流水归因"));
  } else {
    set_status_line(data.snapshot && data.snapshot->online ? "混合模式账户曲线正在建立首个MT5 Balance / Equity数据点"
                                                           : "混合模式账户曲线已保留本机历史；等待MT5桥接上线");
  }
}

// Builds the account description from the engine's attributes, lets CurveSelection choose the
// store, then records the cached balance. Unlike the MT5 paths it has no interval test, so it
// appends and redraws on every pass that has a store.
void StatusRefresh::exchange_trader_curve(const PassData& data) {
  const Json& a = data.state.attributes;
  CurveSelection::ExchangeAccount account;
  account.account_id = loose::trim(loose::text(loose::member(a, "account_id")));
  account.symbol = loose::trim(loose::text(loose::member(a, "symbol")));
  account.settlement_currency = loose::text(loose::member(a, "settlement_currency"));
  TradingEngine* engine = data.engine;
  if (auto* source = capability<CurveSource>(engine)) {
    account.isolated = loose::truthy(loose::member(a, "isolated"));
    // A profile that cannot be read leaves profile_key empty, and the selection goes on with the
    // other fields.
    try {
      account.profile_key = loose::text(loose::member(source->_profile(), "key"));
    } catch (const std::exception&) {
    }
    account.curve_path = [source](const std::string& currency) { return source->curve_path(currency); };
  }
  auto selected = curves_->select_exchange_trader(account);
  // Handled before the null check, so a switch that ends without a store still updates the chart
  // and the status line.
  if (selected.switched) {
    draw();
    set_status_line(selected.status);
  }
  if (!selected.store) return;
  const Json& balance = loose::member(a, "cached_balance");
  const double amount = loose::finite_or(loose::member(balance, "balance"), 0.0);
  // Unusable equity falls back to the balance: a balance of 100 with no finite equity is recorded
  // as 100 / 100.
  const double equity = loose::finite_or(loose::member(balance, "equity"), amount);
  // Trimmed and upper-cased so that " usdt " and "USDT" count as one currency. An empty result
  // falls back to the settlement currency and finally to USDT.
  std::string currency = loose::upper(loose::trim(loose::text(loose::member(balance, "currency"))));
  if (currency.empty()) currency = loose::upper(loose::trim(account.settlement_currency));
  if (currency.empty()) currency = "USDT";
  selected.store->append_values(amount, equity, account.account_id, currency);
  selected.store->refresh(curve_range_);
  draw();
  set_figures(selected.store, currency);
}

// Draws the curve kept separately for two-step mode; this path redraws on every pass.
void StatusRefresh::two_step_curve(const PassData& data) {
  const std::string symbol = app_.config_data().get(keys::trading_symbol);
  auto selected = curves_->select_mt5("two_step", data.snapshot);
  if (!selected.store) {
    // The chart is emptied here, unlike in hybrid mode, so that the curve of another mode is not
    // taken for the two-step one.
    if (auto* chart = this->chart()) chart->set_points({});
    set_status_line("2step独立曲线等待MT5账户身份同步");
    app_.vars().set("day_pnl", QStringLiteral("-"));
    app_.vars().set("max_gap", QStringLiteral("-"));
    return;
  }
  const bool online = data.snapshot && data.snapshot->online;
  if (online) selected.store->append_account(data.snapshot);
  selected.store->refresh(curve_range_);
  draw();
  const std::string login = data.snapshot && !data.snapshot->login.empty() ? data.snapshot->login : "";
  set_status_line("2step独立曲线 · " + symbol + " · " + (login.empty() ? std::string("等待账户连接") : login));
  // Offline, the figures are shown without a currency.
  set_figures(selected.store, online ? data.snapshot->currency : "");
}

// ---- Curve controls ----------------------------------------------------------------------------

void StatusRefresh::_set_curve_range(const std::string& range) {
  curve_range_ = range;
  // rfind with position 0 is a prefix test. Any range that is not a picked date gives the date
  // button its neutral caption back.
  if (range.rfind("date:", 0) != 0) {
    if (auto* button = app_.findChild<QPushButton*>(QStringLiteral("curve_date"))) button->setText(QStringLiteral("选择日期"));
  }
  draw();
  // Recomputed at once for the new range. No currency is known here, so the unit is missing until
  // a later pass writes the figures again.
  set_figures(curves_->active(), "");
}

// Opens the calendar on the month of the date already picked, or else of the current trading day.
void StatusRefresh::_open_curve_calendar() {
  TradingDate month = trading_day_date(system_clock().now());
  if (curve_range_.rfind("date:", 0) == 0) {
    // substr(5) drops the five characters of "date:". A text that does not parse leaves the
    // trading day in place.
    if (auto date = parse_iso_date(curve_range_.substr(5))) month = *date;
  }
  // show() returns immediately, so this callback runs later, when a day is picked. It stores the
  // range in the same "date:" form that _set_curve_range and the prefix test above recognise.
  auto* calendar = new CurveCalendar(&app_, month, [this](TradingDate date) {
    const std::string iso = iso_date_text(date);
    curve_range_ = "date:" + iso;
    if (auto* button = app_.findChild<QPushButton*>(QStringLiteral("curve_date"))) button->setText(q(iso));
    draw();
    set_figures(curves_->active(), "");
  });
  calendar->setObjectName(QStringLiteral("curve_calendar"));
  calendar->show();
}

void StatusRefresh::_toggle_curve() {
  curve_visible_ = !curve_visible_;
  const auto& widgets = app_.widgets();
  if (widgets.chart_box) widgets.chart_box->setVisible(curve_visible_);
  // draw does not look at curve_visible_, so passes go on feeding a hidden chart; this redraw
  // brings it up to date as it reappears.
  if (curve_visible_) draw();
  if (widgets.curve_toggle) widgets.curve_toggle->setText(curve_visible_ ? QStringLiteral("收起曲线") : QStringLiteral("展开曲线"));
}

}  // namespace brightloom::ui

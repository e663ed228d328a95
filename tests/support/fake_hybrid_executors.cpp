#include "support/fake_hybrid_executors.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom::testing {

namespace {

void throw_if_set(const std::string& message) {
  if (!message.empty()) throw RuntimeError(message);
}

std::string pop_refusal(std::vector<std::string>& refusals) {
  if (refusals.empty()) return {};
  std::string out = std::move(refusals.front());
  refusals.erase(refusals.begin());
  return out;
}

Config own_settings(const std::filesystem::path& root) {
  Config settings = Config::defaults(root);
  settings.set(keys::analysis_only, false);
  return settings;
}

}  // namespace

// ---- Trader ---------------------------------------------------------------------------------------

FakeHybridTraderExecutor::FakeHybridTraderExecutor(const std::filesystem::path& root)
    : settings_(own_settings(root)) {}

void FakeHybridTraderExecutor::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

Json FakeHybridTraderExecutor::execute_hybrid_plan(const Json& request, const Json&, const AccountState& account) {
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("execute_hybrid_plan");
    requests_.push_back(request);
    refusal = pop_refusal(refusals_);
  }
  if (!plans_allowed_) throw RuntimeError("混合模式已关闭，未提交混合交易员计划");
  if (settings_.get(keys::analysis_only)) throw RuntimeError("混合模式执行器处于只看分析状态");
  if (!account.online || loose::trim(account.bridge_session).empty()) {
    throw RuntimeError("混合模式执行前桥接账户不可用");
  }
  if (loose::number_or(loose::member(request, "size_factor"), 1.0) <= 0.0) {
    throw ValueError("混合模式确定性执行校验未批准有效下单手数");
  }
  throw_if_set(refusal);
  Json plan = request.is_object() ? request : Json::object();
  plan["strategy_origin"] = "hybrid";
  return Json{{"success", true}, {"ack", Json{{"success", true}}}, {"mode", "PENDING"}, {"plan", std::move(plan)}};
}

void FakeHybridTraderExecutor::_open_mt5() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("_open_mt5");
    failure = open_failure_;
  }
  throw_if_set(failure);
}

AccountState FakeHybridTraderExecutor::_wait_bridge() {
  std::string failure;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("_wait_bridge");
    failure = wait_failure_;
    hook = wait_hook_;
  }
  if (hook) hook();
  throw_if_set(failure);
  AccountState online;
  online.online = true;
  online.login = "51001";
  online.server = "Demo-Server";
  online.bridge_session = "session-1";
  return online;
}

void FakeHybridTraderExecutor::refresh_hybrid() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("refresh_hybrid");
    failure = refresh_failure_;
  }
  throw_if_set(failure);
}

void FakeHybridTraderExecutor::disable() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable");
    failure = disable_failure_;
  }
  throw_if_set(failure);
}

void FakeHybridTraderExecutor::set_plans_allowed(bool allowed) { plans_allowed_ = allowed; }

Json FakeHybridTraderExecutor::safe_close(const std::string& reason) {
  record("safe_close");
  return Json{{"success", true}, {"reason", reason}};
}

HybridTraderAi4 FakeHybridTraderExecutor::last_ai4() const {
  std::lock_guard lock(mutex_);
  return ai4_;
}

std::shared_ptr<pure_ai::DeltaFeed> FakeHybridTraderExecutor::delta() const {
  std::lock_guard lock(mutex_);
  return delta_;
}

void FakeHybridTraderExecutor::fail_open(std::string message) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(message);
}

void FakeHybridTraderExecutor::fail_wait(std::string message) {
  std::lock_guard lock(mutex_);
  wait_failure_ = std::move(message);
}

void FakeHybridTraderExecutor::on_wait_bridge(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  wait_hook_ = std::move(hook);
}

void FakeHybridTraderExecutor::fail_refresh(std::string message) {
  std::lock_guard lock(mutex_);
  refresh_failure_ = std::move(message);
}

void FakeHybridTraderExecutor::fail_disable(std::string message) {
  std::lock_guard lock(mutex_);
  disable_failure_ = std::move(message);
}

void FakeHybridTraderExecutor::refuse_next(std::string message) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(std::move(message));
}

void FakeHybridTraderExecutor::set_ai4(Json review, Json time) {
  std::lock_guard lock(mutex_);
  ai4_ = HybridTraderAi4{std::move(review), std::move(time)};
}

void FakeHybridTraderExecutor::set_delta(std::shared_ptr<pure_ai::DeltaFeed> feed) {
  std::lock_guard lock(mutex_);
  delta_ = std::move(feed);
}

std::vector<std::string> FakeHybridTraderExecutor::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeHybridTraderExecutor::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<Json> FakeHybridTraderExecutor::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// ---- Ladders --------------------------------------------------------------------------------------

FakeHybridMartingaleExecutor::FakeHybridMartingaleExecutor(const std::filesystem::path& root)
    : settings_(own_settings(root)), ai4_dir_(root / "fake_ai4") {
  std::filesystem::create_directories(ai4_dir_);
}

void FakeHybridMartingaleExecutor::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

martingale::HybridPendingResult FakeHybridMartingaleExecutor::execute_hybrid_pending_plan(
    const Json& request, const std::optional<BrokerMarketSnapshot>& market, const std::optional<AccountState>& account) {
  std::string refusal;
  std::pair<std::string, std::string> settled{"AI_PENDING_ACTIVE", "混合模式马丁挂单已提交"};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("execute_hybrid_pending_plan");
    requests_.push_back(request);
    refusal = pop_refusal(refusals_);
  }
  if (!request.is_object() || !market) throw RuntimeError("混合模式马丁计划不可用");
  if (!account || !account->online) throw RuntimeError("混合模式执行前桥接账户不可用");
  if (!has_hybrid_activity_views(*account)) throw RuntimeError("MT5桥接尚未确认混合订单归属，暂不提交新挂单");
  const double risk = settings_.get(keys::hybrid_max_risk_pct);
  if (!(risk > 0.0 && risk <= 50.0)) throw ValueError("混合模式单计划最大风险必须在0到50%之间");
  if (loose::number_or(loose::member(request, "size_factor"), 1.0) <= 0.0) {
    throw ValueError("混合模式确定性执行校验未批准有效下单手数");
  }
  throw_if_set(refusal);
  {
    std::lock_guard lock(mutex_);
    if (!settlements_.empty()) {
      settled = std::move(settlements_.front());
      settlements_.erase(settlements_.begin());
    }
  }
  martingale::HybridPendingResult result;
  result.mode = std::move(settled.first);
  result.message = std::move(settled.second);
  result.success = result.mode == "AI_PENDING_ACTIVE" || result.mode == "AI_PENDING_MONITORING";
  if (result.success) {
    std::lock_guard lock(mutex_);
    holds_ladder_ = true;
  }
  result.plan = request;
  result.execution_feedback = recent_execution_feedback(3);
  return result;
}

void FakeHybridMartingaleExecutor::refresh() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("refresh");
    failure = refresh_failure_;
    if (failure.empty() && exit_requested_ && open_items_ > 0) --open_items_;
  }
  throw_if_set(failure);
}

void FakeHybridMartingaleExecutor::disable_smart() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable_smart");
    failure = disable_failure_;
    if (failure.empty()) {
      exit_requested_ = true;
      trading_until_.reset();
    }
  }
  throw_if_set(failure);
}

void FakeHybridMartingaleExecutor::switch_off() { record("switch_off"); }

bool FakeHybridMartingaleExecutor::holds_ladder() const {
  std::lock_guard lock(mutex_);
  return holds_ladder_ || open_items_ > 0;
}

bool FakeHybridMartingaleExecutor::exit_pending() const {
  std::lock_guard lock(mutex_);
  return exit_requested_ && open_items_ > 0;
}

Json FakeHybridMartingaleExecutor::safe_exit(const SafeExitRequest&) {
  std::lock_guard lock(mutex_);
  calls_.push_back("safe_exit");
  exit_requested_ = true;
  return nullptr;
}

Json FakeHybridMartingaleExecutor::last_ai4() const {
  std::lock_guard lock(mutex_);
  return ai4_;
}

Json FakeHybridMartingaleExecutor::recent_execution_feedback(int limit) const {
  std::lock_guard lock(mutex_);
  const std::size_t keep = static_cast<std::size_t>(std::clamp(limit, 1, 3));
  Json rows = Json::array();
  const std::size_t first = feedback_.size() > keep ? feedback_.size() - keep : 0;
  for (std::size_t i = first; i < feedback_.size(); ++i) rows.push_back(feedback_[i]);
  return rows;
}

std::optional<martingale::LocalTimestamp> FakeHybridMartingaleExecutor::trading_until() const {
  std::lock_guard lock(mutex_);
  return trading_until_;
}

void FakeHybridMartingaleExecutor::set_open_items(int items) {
  std::lock_guard lock(mutex_);
  open_items_ = items;
}

void FakeHybridMartingaleExecutor::fail_refresh(std::string message) {
  std::lock_guard lock(mutex_);
  refresh_failure_ = std::move(message);
}

void FakeHybridMartingaleExecutor::fail_disable(std::string message) {
  std::lock_guard lock(mutex_);
  disable_failure_ = std::move(message);
}

void FakeHybridMartingaleExecutor::refuse_next(std::string message) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(std::move(message));
}

void FakeHybridMartingaleExecutor::settle_next(std::string mode, std::string message) {
  std::lock_guard lock(mutex_);
  settlements_.emplace_back(std::move(mode), std::move(message));
}

void FakeHybridMartingaleExecutor::add_feedback(Json row) {
  std::lock_guard lock(mutex_);
  feedback_.push_back(std::move(row));
}

void FakeHybridMartingaleExecutor::set_ai4(Json review) {
  std::lock_guard lock(mutex_);
  ai4_ = std::move(review);
}

void FakeHybridMartingaleExecutor::write_ai4_log(const std::string& name, double epoch_seconds) {
  const std::filesystem::path path = ai4_dir_ / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "{}";
  }
  const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(from_epoch_seconds(epoch_seconds));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(at));
}

void FakeHybridMartingaleExecutor::set_trading_until(std::optional<martingale::LocalTimestamp> until) {
  std::lock_guard lock(mutex_);
  trading_until_ = std::move(until);
}

std::vector<std::string> FakeHybridMartingaleExecutor::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeHybridMartingaleExecutor::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<Json> FakeHybridMartingaleExecutor::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHybridMartingaleExecutor::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_requested_;
}

int FakeHybridMartingaleExecutor::open_items() const {
  std::lock_guard lock(mutex_);
  return open_items_;
}

}  // namespace brightloom::testing

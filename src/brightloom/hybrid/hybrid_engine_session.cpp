// The trading-hour filter: time constraints, the weekend lock of symbols that do not trade around
// the clock, and the Beijing hour window.
#include <exception>

#include "brightloom/hybrid/hybrid_engine.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {

namespace {

struct SessionHours {
  std::int64_t start = 8;
  std::int64_t end = 3;
};

SessionHours session_hours(const Config& config) {
  SessionHours hours;
  hours.start = loose::integer(config.get(keys::trading_start_hour_beijing.name), false).value_or(8);
  hours.end = loose::integer(config.get(keys::trading_end_hour_beijing.name), false).value_or(3);
  return hours;
}

bool weekend_filter_applies(const Config& config) {
  if (!config.get(keys::weekend_filter_enabled)) return false;
  try {
    return !loose::truthy(loose::member(instrument_context(config.get(keys::trading_symbol)), "is_24x7_candidate"));
  } catch (const std::exception&) {
    return true;  // an unknown instrument counts as not trading around the clock
  }
}

}  // namespace

bool HybridEngine::_in_trading_session() {
  if (!config_->get(keys::time_constraints_enabled)) return true;
  const Moment at = clock_.now();
  if (weekend_filter_applies(*config_) && traditional_weekend_locked(at)) return false;
  const SessionHours hours = session_hours(*config_);
  return hour_window_open(at, hours.start, hours.end);
}

Moment HybridEngine::_next_session_start() const {
  const Moment at = clock_.now();
  if (!config_->get(keys::time_constraints_enabled)) return at;
  const SessionHours hours = session_hours(*config_);
  return next_allowed_session_time(at, hours.start, hours.end, weekend_filter_applies(*config_));
}

double HybridEngine::next_session_start_or_fallback() const {
  try {
    return epoch_seconds(_next_session_start());
  } catch (const std::exception&) {
    return now() + SESSION_FALLBACK_SECONDS;
  }
}

}  // namespace brightloom

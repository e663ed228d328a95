#pragma once
// The run-state rules both trader engines apply alike: the MT5 trader's `PureAIState` and the
// exchange trader's `ExchangeState` carry the same fields for the same purposes, so each rule is
// written once here over either record.
//
// Every function changes (or reads) one state record in place and nothing else: a caller that
// changes the live record holds the engine's state lock around it and saves afterwards (a check may
// read a copy instead). `State` is either record.

#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

// Writes the fields shared by both run-state files from `next_analysis_at` on, in the files' key
// order (`next_analysis_at` .. `scalp_trigger`); the caller writes the fields before them.
template <class State>
void put_trader_state_tail(Json& out, const State& s) {
  out["next_analysis_at"] = s.next_analysis_at;
  out["last_plan"] = s.last_plan;
  out["last_ai"] = s.last_ai;
  out["last_ai_times"] = s.last_ai_times;
  out["pending"] = s.pending;
  out["position_opened_at"] = s.position_opened_at ? Json(*s.position_opened_at) : Json(nullptr);
  out["safety_locked"] = s.safety_locked;
  out["price_alert"] = s.price_alert;
  out["scalp_trigger"] = s.scalp_trigger;
}

// An analysis whose settings changed while it ran: its plan, alert and watch are dropped and the
// next analysis starts at once under the new settings.
template <class State>
void discard_overtaken_analysis(State& s) {
  s.last_plan = nullptr;
  s.price_alert = nullptr;
  s.scalp_trigger = nullptr;
  s.mode = "ANALYZING";
  s.next_analysis_at = 0.0;
  s.message = "分析期间设置已改变，旧计划已丢弃，正在按新时间框架和交易频率重新分析";
}

// Whether a trade-frequency change restarts the analysis: only while trading is on and nothing is
// pending, armed or open. `venue_shows_position`: the venue reports an open position of its own
// (the exchange trader reads positions directly; the MT5 trader passes false).
template <class State>
bool frequency_change_applies(const State& s, bool venue_shows_position = false) {
  return s.enabled && s.pending.is_null() && s.scalp_trigger.is_null() && !s.position_opened_at &&
         !venue_shows_position;
}

// The next analysis at once under the new trade frequency `label`; the price alert is dropped.
template <class State>
void restart_for_frequency(State& s, std::string_view label) {
  s.price_alert = nullptr;
  s.next_analysis_at = 0.0;
  s.mode = "ANALYZING";
  s.message = "交易频率已切换为" + std::string(label) + "，正在按当前时间框架重新分析";
}

// The assistant's repair "analyse now": the schedule is cleared, and an enabled engine analyses.
template <class State>
void schedule_analysis_now(State& s) {
  s.next_analysis_at = 0.0;
  if (s.enabled) s.mode = "ANALYZING";
}

// A switch to the timeframe profile named `profile_name` (its Chinese name): the previous profile's
// plan, alert, watch, pending record and AI answers are forgotten and analysis starts afresh.
template <class State>
void clear_for_profile_switch(State& s, std::string_view profile_name) {
  s.last_plan = nullptr;
  s.price_alert = nullptr;
  s.scalp_trigger = nullptr;
  s.pending = nullptr;
  s.last_ai = Json::object();
  s.last_ai_times = Json::object();
  s.next_analysis_at = 0.0;
  s.mode = s.enabled ? "ANALYZING" : "IDLE";
  s.message = "已切换为" + std::string(profile_name) + "，上一时间框架策略已清除，将重新分析";
}

// Disabling: no new entries, and an armed confirmation watch ends with the flag.
template <class State>
void stop_new_entries(State& s) {
  s.enabled = false;
  s.scalp_trigger = nullptr;
}

}  // namespace brightloom

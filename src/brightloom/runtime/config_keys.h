#pragma once
// The name of every settings field, typed by its field type, so a misspelt key fails to compile
// and a reader gets the table's default without repeating it: `config.get(keys::trading_symbol)`.

#include <string_view>

namespace brightloom {

enum class FieldType { Path, Integer, Number, Boolean, Text };

namespace keys {

template <FieldType Type>
struct Key {
  std::string_view name;
};
using PathKey = Key<FieldType::Path>;
using IntegerKey = Key<FieldType::Integer>;
using NumberKey = Key<FieldType::Number>;
using BooleanKey = Key<FieldType::Boolean>;
using TextKey = Key<FieldType::Text>;

inline constexpr PathKey mt5_executable{"mt5_executable"};
inline constexpr PathKey mt5_data_dir{"mt5_data_dir"};
inline constexpr PathKey telegram_config{"telegram_config"};
inline constexpr PathKey provider_config{"provider_config"};
inline constexpr IntegerKey analysis_interval_minutes{"analysis_interval_minutes"};
inline constexpr BooleanKey time_constraints_enabled{"time_constraints_enabled"};
inline constexpr BooleanKey weekend_filter_enabled{"weekend_filter_enabled"};
inline constexpr IntegerKey trading_start_hour_beijing{"trading_start_hour_beijing"};
inline constexpr IntegerKey trading_end_hour_beijing{"trading_end_hour_beijing"};
inline constexpr TextKey trading_symbol{"trading_symbol"};
inline constexpr TextKey account_currency{"account_currency"};
inline constexpr TextKey external_gold_symbol{"external_gold_symbol"};
inline constexpr IntegerKey external_market_max_lag_seconds{"external_market_max_lag_seconds"};
inline constexpr NumberKey exit_max_floating_loss{"exit_max_floating_loss"};
inline constexpr BooleanKey safe_exit_target_signed{"safe_exit_target_signed"};
inline constexpr BooleanKey ai4_enabled{"ai4_enabled"};
inline constexpr NumberKey ai4_recovery_probability{"ai4_recovery_probability"};
inline constexpr NumberKey ai4_expand_1_probability{"ai4_expand_1_probability"};
inline constexpr NumberKey ai4_expand_1_loss{"ai4_expand_1_loss"};
inline constexpr NumberKey ai4_expand_2_probability{"ai4_expand_2_probability"};
inline constexpr NumberKey ai4_expand_2_loss{"ai4_expand_2_loss"};
inline constexpr NumberKey high_drawdown_safe_exit{"high_drawdown_safe_exit"};
inline constexpr NumberKey max_single_position_volume_safe_exit{"max_single_position_volume_safe_exit"};
inline constexpr IntegerKey high_drawdown_observation_minutes{"high_drawdown_observation_minutes"};
inline constexpr IntegerKey status_refresh_seconds{"status_refresh_seconds"};
inline constexpr IntegerKey curve_refresh_seconds{"curve_refresh_seconds"};
inline constexpr IntegerKey curve_max_display_points{"curve_max_display_points"};
inline constexpr IntegerKey curve_retention_days{"curve_retention_days"};
inline constexpr IntegerKey curve_max_raw_points{"curve_max_raw_points"};
inline constexpr BooleanKey demo_curve_enabled{"demo_curve_enabled"};
inline constexpr PathKey demo_curve_path{"demo_curve_path"};
inline constexpr TextKey ai_provider_mode{"ai_provider_mode"};
inline constexpr IntegerKey log_max_bytes{"log_max_bytes"};
inline constexpr IntegerKey log_backup_count{"log_backup_count"};
inline constexpr IntegerKey analysis_retention_days{"analysis_retention_days"};
inline constexpr IntegerKey analysis_max_total_mb{"analysis_max_total_mb"};
inline constexpr BooleanKey dry_run{"dry_run"};
inline constexpr BooleanKey analysis_only{"analysis_only"};
inline constexpr TextKey active_trading_mode{"active_trading_mode"};
inline constexpr NumberKey two_step_fixed_volume{"two_step_fixed_volume"};
inline constexpr BooleanKey hybrid_enabled{"hybrid_enabled"};
inline constexpr TextKey hybrid_trade_frequency{"hybrid_trade_frequency"};
inline constexpr NumberKey hybrid_base_volume{"hybrid_base_volume"};
inline constexpr IntegerKey hybrid_max_pending_per_side{"hybrid_max_pending_per_side"};
inline constexpr IntegerKey hybrid_regime_min_hold_minutes{"hybrid_regime_min_hold_minutes"};
inline constexpr IntegerKey hybrid_transition_wait_minutes{"hybrid_transition_wait_minutes"};
inline constexpr NumberKey hybrid_max_risk_pct{"hybrid_max_risk_pct"};
inline constexpr BooleanKey hybrid_allow_two_way_martingale{"hybrid_allow_two_way_martingale"};
inline constexpr BooleanKey hybrid_prefer_breakout_in_trend{"hybrid_prefer_breakout_in_trend"};
inline constexpr BooleanKey hybrid_martingale_total_stop_enabled{"hybrid_martingale_total_stop_enabled"};
inline constexpr NumberKey hybrid_martingale_total_stop_loss{"hybrid_martingale_total_stop_loss"};
inline constexpr NumberKey hybrid_martingale_single_side_profit_target{"hybrid_martingale_single_side_profit_target"};
inline constexpr IntegerKey pure_ai_magic{"pure_ai_magic"};
inline constexpr TextKey pure_ai_sizing_mode{"pure_ai_sizing_mode"};
inline constexpr TextKey pure_ai_timeframe_profile{"pure_ai_timeframe_profile"};
inline constexpr TextKey pure_ai_trade_frequency{"pure_ai_trade_frequency"};
inline constexpr NumberKey pure_ai_fixed_volume{"pure_ai_fixed_volume"};
inline constexpr NumberKey pure_ai_max_risk_pct{"pure_ai_max_risk_pct"};
inline constexpr NumberKey pure_ai_absolute_max_risk_pct{"pure_ai_absolute_max_risk_pct"};
inline constexpr TextKey pure_ai_auto_budget_mode{"pure_ai_auto_budget_mode"};
inline constexpr NumberKey pure_ai_risk_amount{"pure_ai_risk_amount"};
inline constexpr TextKey pure_ai_risk_scope{"pure_ai_risk_scope"};
inline constexpr NumberKey pure_ai_market_min_confidence{"pure_ai_market_min_confidence"};
inline constexpr NumberKey pure_ai_pending_min_confidence{"pure_ai_pending_min_confidence"};
inline constexpr NumberKey pure_ai_stop_min_confidence{"pure_ai_stop_min_confidence"};
inline constexpr BooleanKey pure_ai_disable_market{"pure_ai_disable_market"};
inline constexpr BooleanKey pure_ai_disable_limit{"pure_ai_disable_limit"};
inline constexpr BooleanKey pure_ai_disable_stop{"pure_ai_disable_stop"};
inline constexpr BooleanKey pure_ai_stop_allow_high_volatility{"pure_ai_stop_allow_high_volatility"};
inline constexpr BooleanKey pure_ai_rule_protection_enabled{"pure_ai_rule_protection_enabled"};
inline constexpr NumberKey pure_ai_min_reward_risk{"pure_ai_min_reward_risk"};
inline constexpr NumberKey pure_ai_exchange_maker_fee_pct{"pure_ai_exchange_maker_fee_pct"};
inline constexpr NumberKey pure_ai_exchange_taker_fee_pct{"pure_ai_exchange_taker_fee_pct"};
inline constexpr IntegerKey pure_ai_minimum_entry_interval_minutes{"pure_ai_minimum_entry_interval_minutes"};
inline constexpr BooleanKey pure_ai_frequency_limit_enabled{"pure_ai_frequency_limit_enabled"};
inline constexpr IntegerKey pure_ai_maximum_entries_per_hour{"pure_ai_maximum_entries_per_hour"};
inline constexpr IntegerKey pure_ai_maximum_holding_minutes{"pure_ai_maximum_holding_minutes"};
inline constexpr IntegerKey pure_ai_analysis_interval_minutes{"pure_ai_analysis_interval_minutes"};
inline constexpr BooleanKey pure_ai_multi_position_enabled{"pure_ai_multi_position_enabled"};
inline constexpr IntegerKey pure_ai_max_positions{"pure_ai_max_positions"};
inline constexpr TextKey pure_ai_binance_delta_symbol{"pure_ai_binance_delta_symbol"};
inline constexpr TextKey pure_ai_venue{"pure_ai_venue"};
inline constexpr TextKey pure_ai_exchange_account_id{"pure_ai_exchange_account_id"};
inline constexpr TextKey pure_ai_exchange_symbol{"pure_ai_exchange_symbol"};
inline constexpr TextKey martingale_venue{"martingale_venue"};
inline constexpr TextKey martingale_exchange_account_id{"martingale_exchange_account_id"};
inline constexpr TextKey martingale_exchange_symbol{"martingale_exchange_symbol"};
inline constexpr TextKey martingale_execution_mode{"martingale_execution_mode"};
inline constexpr NumberKey martingale_ai_start_volume{"martingale_ai_start_volume"};
inline constexpr NumberKey martingale_ai_volume_multiplier{"martingale_ai_volume_multiplier"};
inline constexpr IntegerKey martingale_ai_max_pending_per_side{"martingale_ai_max_pending_per_side"};
inline constexpr TextKey martingale_ai_direction_mode{"martingale_ai_direction_mode"};
inline constexpr TextKey martingale_ai_trade_frequency{"martingale_ai_trade_frequency"};
inline constexpr NumberKey martingale_ai_single_side_profit_target{"martingale_ai_single_side_profit_target"};
inline constexpr BooleanKey martingale_ai_stop_enabled{"martingale_ai_stop_enabled"};
inline constexpr NumberKey martingale_ai_remote_stop_buffer{"martingale_ai_remote_stop_buffer"};
inline constexpr BooleanKey martingale_ai_trailing_stop_enabled{"martingale_ai_trailing_stop_enabled"};
inline constexpr TextKey telegram_api_base_url{"telegram_api_base_url"};
// The update server; empty: the updater's built-in default.
inline constexpr TextKey update_base_url{"update_base_url"};
// The venues' REST hosts (production); another value, such as a loopback venue, replaces them.
inline constexpr TextKey binance_base_url{"binance_base_url"};
inline constexpr TextKey okx_base_url{"okx_base_url"};

// Every key name in the order of the settings table (a test holds the two together).
inline constexpr std::string_view all_names[] = {
    "mt5_executable",
    "mt5_data_dir",
    "telegram_config",
    "provider_config",
    "analysis_interval_minutes",
    "time_constraints_enabled",
    "weekend_filter_enabled",
    "trading_start_hour_beijing",
    "trading_end_hour_beijing",
    "trading_symbol",
    "account_currency",
    "external_gold_symbol",
    "external_market_max_lag_seconds",
    "exit_max_floating_loss",
    "safe_exit_target_signed",
    "ai4_enabled",
    "ai4_recovery_probability",
    "ai4_expand_1_probability",
    "ai4_expand_1_loss",
    "ai4_expand_2_probability",
    "ai4_expand_2_loss",
    "high_drawdown_safe_exit",
    "max_single_position_volume_safe_exit",
    "high_drawdown_observation_minutes",
    "status_refresh_seconds",
    "curve_refresh_seconds",
    "curve_max_display_points",
    "curve_retention_days",
    "curve_max_raw_points",
    "demo_curve_enabled",
    "demo_curve_path",
    "ai_provider_mode",
    "log_max_bytes",
    "log_backup_count",
    "analysis_retention_days",
    "analysis_max_total_mb",
    "dry_run",
    "analysis_only",
    "active_trading_mode",
    "two_step_fixed_volume",
    "hybrid_enabled",
    "hybrid_trade_frequency",
    "hybrid_base_volume",
    "hybrid_max_pending_per_side",
    "hybrid_regime_min_hold_minutes",
    "hybrid_transition_wait_minutes",
    "hybrid_max_risk_pct",
    "hybrid_allow_two_way_martingale",
    "hybrid_prefer_breakout_in_trend",
    "hybrid_martingale_total_stop_enabled",
    "hybrid_martingale_total_stop_loss",
    "hybrid_martingale_single_side_profit_target",
    "pure_ai_magic",
    "pure_ai_sizing_mode",
    "pure_ai_timeframe_profile",
    "pure_ai_trade_frequency",
    "pure_ai_fixed_volume",
    "pure_ai_max_risk_pct",
    "pure_ai_absolute_max_risk_pct",
    "pure_ai_auto_budget_mode",
    "pure_ai_risk_amount",
    "pure_ai_risk_scope",
    "pure_ai_market_min_confidence",
    "pure_ai_pending_min_confidence",
    "pure_ai_stop_min_confidence",
    "pure_ai_disable_market",
    "pure_ai_disable_limit",
    "pure_ai_disable_stop",
    "pure_ai_stop_allow_high_volatility",
    "pure_ai_rule_protection_enabled",
    "pure_ai_min_reward_risk",
    "pure_ai_exchange_maker_fee_pct",
    "pure_ai_exchange_taker_fee_pct",
    "pure_ai_minimum_entry_interval_minutes",
    "pure_ai_frequency_limit_enabled",
    "pure_ai_maximum_entries_per_hour",
    "pure_ai_maximum_holding_minutes",
    "pure_ai_analysis_interval_minutes",
    "pure_ai_multi_position_enabled",
    "pure_ai_max_positions",
    "pure_ai_binance_delta_symbol",
    "pure_ai_venue",
    "pure_ai_exchange_account_id",
    "pure_ai_exchange_symbol",
    "martingale_venue",
    "martingale_exchange_account_id",
    "martingale_exchange_symbol",
    "martingale_execution_mode",
    "martingale_ai_start_volume",
    "martingale_ai_volume_multiplier",
    "martingale_ai_max_pending_per_side",
    "martingale_ai_direction_mode",
    "martingale_ai_trade_frequency",
    "martingale_ai_single_side_profit_target",
    "martingale_ai_stop_enabled",
    "martingale_ai_remote_stop_buffer",
    "martingale_ai_trailing_stop_enabled",
    "telegram_api_base_url",
    "update_base_url",
    "binance_base_url",
    "okx_base_url",
};

}  // namespace keys
}  // namespace brightloom

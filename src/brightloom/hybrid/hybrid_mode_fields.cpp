#include "brightloom/hybrid/hybrid_mode_fields.h"

#include <algorithm>

namespace brightloom::hybrid_fields {

const Json& as_record(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

const Json& record_of(const Json& parent, std::string_view key) { return as_record(loose::member(parent, key)); }

const Json& list_of(const Json& parent, std::string_view key) {
  static const Json empty = Json::array();
  const Json& value = loose::member(parent, key);
  return value.is_array() ? value : empty;
}

double number_of(const Json& parent, std::string_view key, double fallback) {
  return loose::finite_or(loose::member(parent, key), fallback);
}

double percent_of(const Json& parent, std::string_view key, double fallback) {
  return loose::percent(loose::member(parent, key), fallback);
}

bool flag_of(const Json& parent, std::string_view key) { return loose::truthy(loose::member(parent, key)); }

std::string upper_of(const Json& parent, std::string_view key, std::string_view fallback) {
  const Json& value = loose::member(parent, key);
  if (!loose::truthy(value)) return std::string(fallback);
  return loose::upper(loose::text(value));
}

double clamp_percent(double value) { return std::clamp(value, 0.0, 100.0); }

const Json& frame_of(const Json& summary, std::string_view name) {
  return record_of(record_of(summary, "timeframes"), name);
}

bool has_structure(const Json& frame) {
  for (std::string_view key : {"nearest_support", "nearest_resistance", "significant_volume_zones"}) {
    if (loose::truthy(loose::member(frame, key))) return true;
  }
  return false;
}

double frame_efficiency(const Json& frame, bool prefer_regime) {
  const double direct = number_of(frame, "directional_efficiency");
  const double path = number_of(record_of(frame, "regime"), "close_path_efficiency");
  if (prefer_regime) return path != 0.0 ? path : direct;
  return direct != 0.0 ? direct : path;
}

std::string opposite_side(std::string_view direction) {
  if (direction == kLong) return std::string(kShort);
  if (direction == kShort) return std::string(kLong);
  return {};
}

}  // namespace brightloom::hybrid_fields

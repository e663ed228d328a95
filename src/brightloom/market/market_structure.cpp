/*
 * Reduces a context of quotes, bar lists and zone rows to the one support and one resistance that
 * matter now, labels how price behaves at each, and lets two rules refuse an entry on that
 * evidence. The map builder pools zone rows with M5 and M15 pivots, picks one candidate per side
 * and has each labelled against a noise buffer. That same buffer later bounds the radius of a
 * reviewer's zone block. Both rules read only the finished map, so they work equally on a fresh
 * one and on one read back from JSON.
 */
#include "brightloom/market/market_structure.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace brightloom {
namespace {

// Says that a blocked SHORT needs an M5 break accepted below the low, or a failed retest after the
// failed reclaim.
constexpr const char* kShortRequiredEvidence = "M5有效跌破并在该低点下方接受，或失败回收后的重新测试失败";
constexpr const char* kLongRequiredEvidence = "M5有效突破并在该高点上方接受，或回踩后保持在上方";
constexpr const char* kAi3DefaultEvidence = "fresh accepted break/retest evidence";

// Lenient number: anything that does not read as a number, or reads as NaN, is 0.
double number(const Json& value) {
  auto read = loose::number(value);
  if (!read || std::isnan(*read)) return 0.0;
  return *read;
}

double field(const Json& record, const char* key) {
  if (!record.is_object()) return 0.0;
  auto it = record.find(key);
  return it == record.end() ? 0.0 : number(*it);
}

// Returns a reference into `context`, so the context must outlive every use of the list. The
// static empty array gives the missing cases something valid to refer to.
const Json& bar_list(const Json& context, const char* frame) {
  static const Json empty = Json::array();
  if (!context.is_object()) return empty;
  auto frames = context.find("timeframes");
  if (frames == context.end() || !frames->is_object()) return empty;
  auto list = frames->find(frame);
  if (list == frames->end() || !list->is_array()) return empty;
  return *list;
}

struct Candidate {
  double price = 0.0;
  // Compared with lower-case "support" and "resistance". Any other text keeps the candidate out of
  // neither side, so one zone can become both contacts.
  std::string role;
  double importance = 0.0;
  Json timeframes;
};

// Pivot prices with two bars on each side; a zero extreme is never a pivot.
void add_pivots(const Json& bars, const char* frame, double importance, std::vector<Candidate>& highs,
                std::vector<Candidate>& lows) {
  const size_t n = bars.size();
  // With five bars only index 2 has two neighbours on each side, so fewer bars can hold no pivot.
  if (n < 5) return;
  std::vector<double> high(n), low(n);
  for (size_t i = 0; i < n; ++i) {
    high[i] = field(bars[i], "high");
    low[i] = field(bars[i], "low");
  }
  // Written as i + 2 < n to avoid unsigned subtraction. The last two bars serve only as
  // neighbours, so the forming bar never becomes a pivot itself.
  for (size_t i = 2; i + 2 < n; ++i) {
    double top = high[i - 2], bottom = low[i - 2];
    for (size_t j = i - 1; j <= i + 2; ++j) {
      top = std::max(top, high[j]);
      bottom = std::min(bottom, low[j]);
    }
    // Exact equality is sound because `top` is a copy of one of the compared values. Ties all
    // count: highs 1, 3, 5, 5, 2, 1 give two pivots at 5.
    if (high[i] != 0.0 && high[i] == top) highs.push_back({high[i], "resistance", importance, Json::array({frame})});
    // A missing low reads as 0 and becomes the bottom of its window, so it also keeps positive
    // lows within two bars of it from being pivots.
    if (low[i] != 0.0 && low[i] == bottom) lows.push_back({low[i], "support", importance, Json::array({frame})});
  }
}

// The consolidated key zones of the feature snapshot, as candidates.
void add_zone_rows(const Json& context, std::vector<Candidate>& out) {
  if (!context.is_object()) return;
  auto zones = context.find("consolidated_key_zones");
  if (zones == context.end() || !zones->is_array()) return;
  for (const Json& zone : *zones) {
    if (!zone.is_object()) continue;
    const double price = field(zone, "price");
    // A zero price stands for a missing or unreadable one, which cannot serve as a level.
    if (price == 0.0) continue;
    Candidate candidate;
    candidate.price = price;
    candidate.role = loose::lower(loose::text(zone.value("role", Json(nullptr))));
    auto importance = zone.find("importance_score");
    // A row without a score gets 1.0, below the 2.0 and 3.0 of the pivots; a score that is present
    // but unreadable gets 0.
    candidate.importance = importance == zone.end() ? 1.0 : number(*importance);
    auto frames = zone.find("timeframes");
    candidate.timeframes = frames == zone.end() ? Json::array() : *frames;
    out.push_back(std::move(candidate));
  }
}

double rounded(double value, int digits) { return loose::round_half_even(value, digits); }

// Tests run from strongest to weakest and the first match wins. All comparisons use unrounded
// values; rounding happens only when the contact is filled.
StructureContact classify(const Candidate& zone, bool support_side, double current, double buffer,
                          const std::vector<double>& closes, double recent_low, double recent_high) {
  const double level = zone.price;
  // With level 100 and buffer 1, a quote of 101.5 is near by itself, while 103 is near a support
  // only if a recent low reached 101 or less.
  const bool near = std::fabs(current - level) <= 2.0 * buffer || (support_side && recent_low <= level + buffer) ||
                    (!support_side && recent_high >= level - buffer);
  const size_t k = closes.size();
  std::string state;
  if (!near) {
    state = "AWAY";
  } else if (support_side && k >= 2 && closes[k - 1] < level - buffer && closes[k - 2] < level - buffer) {
    // Two closes beyond the buffer outrank a recovery: closes of 98.5 and 98.7 under level 100
    // with buffer 1 stay accepted even if the quote is back at 100.
    state = "BREAKDOWN_ACCEPTED";
  } else if (!support_side && k >= 2 && closes[k - 1] > level + buffer && closes[k - 2] > level + buffer) {
    state = "BREAKOUT_ACCEPTED";
  } else if (support_side && recent_low < level - buffer && current >= level) {
    // Needs a recent low beyond the buffer and the quote back at the level or higher. With level
    // 100 and buffer 1, a low of 98.8 and a quote of 99.9 stay unresolved.
    state = "RECLAIMED_LOW";
  } else if (!support_side && recent_high > level + buffer && current <= level) {
    state = "REJECTED_HIGH";
  } else {
    state = support_side ? "UNRESOLVED_LOW_CONTACT" : "UNRESOLVED_HIGH_CONTACT";
  }
  StructureContact contact;
  contact.price = rounded(level, 8);
  contact.state = std::move(state);
  // Negative when price stands below the level.
  contact.distance_price_units = rounded(current - level, 8);
  contact.importance = rounded(zone.importance, 2);
  contact.timeframes = zone.timeframes;
  return contact;
}

// A stored null also ends as nullopt, because from_json refuses non-objects; this mirrors the null
// that to_json writes for a missing contact.
std::optional<StructureContact> contact_from(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return StructureContact::from_json(*it);
}

}  // namespace

Json StructureContact::to_json() const {
  Json out = Json::object();
  out["price"] = price;
  out["state"] = state;
  out["distance_price_units"] = distance_price_units;
  out["importance"] = importance;
  out["timeframes"] = timeframes;
  return out;
}

std::optional<StructureContact> StructureContact::from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  StructureContact contact;
  contact.price = field(value, "price");
  contact.state = loose::text(value.value("state", Json(nullptr)));
  contact.distance_price_units = field(value, "distance_price_units");
  contact.importance = field(value, "importance");
  contact.timeframes = value.value("timeframes", Json::array());
  return contact;
}

Json MarketStructureMap::to_json() const {
  Json out = Json::object();
  out["current_price"] = current_price;
  out["noise_buffer_price_units"] = noise_buffer_price_units;
  out["support_contact"] = support_contact ? support_contact->to_json() : Json(nullptr);
  out["resistance_contact"] = resistance_contact ? resistance_contact->to_json() : Json(nullptr);
  out["rule"] = rule;
  return out;
}

MarketStructureMap MarketStructureMap::from_json(const Json& value) {
  MarketStructureMap map;
  if (!value.is_object()) return map;
  map.current_price = field(value, "current_price");
  map.noise_buffer_price_units = field(value, "noise_buffer_price_units");
  map.support_contact = contact_from(value, "support_contact");
  map.resistance_contact = contact_from(value, "resistance_contact");
  // A missing or non-string rule leaves the default text in place.
  if (auto rule = value.find("rule"); rule != value.end() && rule->is_string()) map.rule = rule->get<std::string>();
  return map;
}

MarketStructureMap build_market_structure_map(const Json& context) {
  const Json& m1 = bar_list(context, "m1");
  const Json& m5 = bar_list(context, "m5");
  const Json& m15 = bar_list(context, "m15");
  const double bid = field(context, "bid");
  const double ask = field(context, "ask");

  double current = (bid + ask) / 2.0;
  // Without a usable quote the mid is 0, so the close of the newest M1 bar stands in for the
  // price.
  if (current <= 0.0 && !m1.empty()) current = field(m1.back(), "close");

  double noise_sum = 0.0;
  int noise_count = 0;
  // Starts at the tenth bar from the end; the size test keeps the unsigned subtraction from
  // wrapping on short lists.
  for (size_t i = m1.size() > 10 ? m1.size() - 10 : 0; i < m1.size(); ++i) {
    const double range = field(m1[i], "high") - field(m1[i], "low");
    // Bars without a positive range are left out of the mean instead of pulling it down: ranges 2,
    // 0 and 4 give 3.
    if (range > 0.0) {
      noise_sum += range;
      ++noise_count;
    }
  }
  // With no measurable range the noise is a small share of price, such as 0.1 at a price of 2000.
  const double noise = noise_count > 0 ? noise_sum / noise_count : std::max(std::fabs(current) * 5e-05, 1e-08);
  // The largest term wins: noise 3 with spread 0.5 gives 1.98, and with spread 1 gives 3. The
  // floor keeps the buffer above zero.
  const double buffer = std::max({noise * 0.66, std::fabs(ask - bid) * 3.0, 1e-08});

  std::vector<Candidate> candidates;
  add_zone_rows(context, candidates);
  for (auto [bars, frame, importance] : {std::tuple{&m5, "m5", 2.0}, std::tuple{&m15, "m15", 3.0}}) {
    std::vector<Candidate> highs, lows;
    add_pivots(*bars, frame, importance, highs, lows);
    for (auto& c : highs) candidates.push_back(std::move(c));
    for (auto& c : lows) candidates.push_back(std::move(c));
  }

  // These point into `candidates`, so nothing may be added to that vector from here on.
  const Candidate* support = nullptr;
  const Candidate* resistance = nullptr;
  for (const Candidate& c : candidates) {
    // Supports up to four buffers above price still qualify, so that a level just broken can be
    // reported as broken. At price 100 with buffer 1, supports at 98 and 103 yield 103. On a full
    // tie the earlier candidate stays, which puts zone rows ahead of pivots.
    if (c.role != "resistance" && c.price <= current + 4.0 * buffer) {
      if (!support || c.price > support->price || (c.price == support->price && c.importance > support->importance)) {
        support = &c;
      }
    }
    // Mirror of the support choice: the lowest price wins, from four buffers below the current
    // price upward.
    if (c.role != "support" && c.price >= current - 4.0 * buffer) {
      if (!resistance || c.price < resistance->price ||
          (c.price == resistance->price && c.importance > resistance->importance)) {
        resistance = &c;
      }
    }
  }

  std::vector<double> closes;
  for (size_t i = m5.size() > 3 ? m5.size() - 3 : 0; i < m5.size(); ++i) closes.push_back(field(m5[i], "close"));
  // Without M5 bars both extremes equal the price and `closes` is empty, so a contact can only be
  // AWAY or unresolved.
  double recent_low = current, recent_high = current;
  if (!m5.empty()) {
    // The extremes span the last four M5 bars, the newest included, so a sweep stops counting once
    // its bar leaves that window.
    const size_t from = m5.size() > 4 ? m5.size() - 4 : 0;
    recent_low = field(m5[from], "low");
    recent_high = field(m5[from], "high");
    for (size_t i = from + 1; i < m5.size(); ++i) {
      recent_low = std::min(recent_low, field(m5[i], "low"));
      recent_high = std::max(recent_high, field(m5[i], "high"));
    }
  }

  MarketStructureMap map;
  map.current_price = rounded(current, 8);
  map.noise_buffer_price_units = rounded(buffer, 8);
  if (support) map.support_contact = classify(*support, true, current, buffer, closes, recent_low, recent_high);
  if (resistance) {
    map.resistance_contact = classify(*resistance, false, current, buffer, closes, recent_low, recent_high);
  }
  return map;
}

Json EntryStructureBlock::to_json() const {
  Json out = Json::object();
  out["side"] = side;
  out["zone"] = zone.to_json();
  out["required_evidence"] = required_evidence;
  return out;
}

std::optional<EntryStructureBlock> entry_structure_block(const MarketStructureMap& structure, std::string_view side) {
  const std::string planned = loose::upper(loose::trim(side));
  // Selling is refused where a low was just swept and regained. An accepted breakdown carries
  // another state and does not block.
  if (planned == "SHORT" && structure.support_contact && structure.support_contact->state == "RECLAIMED_LOW") {
    return EntryStructureBlock{planned, *structure.support_contact, kShortRequiredEvidence};
  }
  if (planned == "LONG" && structure.resistance_contact && structure.resistance_contact->state == "REJECTED_HIGH") {
    return EntryStructureBlock{planned, *structure.resistance_contact, kLongRequiredEvidence};
  }
  return std::nullopt;
}

Json Ai3ZoneBlock::to_json() const {
  Json out = Json::object();
  out["side"] = side;
  out["zone_price"] = zone_price;
  out["zone_radius"] = zone_radius;
  out["evidence_ids"] = evidence_ids;
  out["required_evidence"] = required_evidence;
  return out;
}

// Each check that fails returns nullopt, meaning no block, so a malformed constraint never stops
// an entry.
std::optional<Ai3ZoneBlock> ai3_temporary_block(const Json& feedback, const MarketStructureMap& structure,
                                                std::string_view side, std::optional<double> entry_price) {
  if (!feedback.is_object()) return std::nullopt;
  auto found = feedback.find("temporary_constraint");
  if (found == feedback.end() || !found->is_object()) return std::nullopt;
  const Json& constraint = *found;
  if (loose::text(constraint.value("type", Json(nullptr))) != "block_same_side_at_zone") return std::nullopt;

  const std::string constraint_side = loose::upper(loose::text(constraint.value("side", Json(nullptr))));
  if (constraint_side != loose::upper(side) || (constraint_side != "LONG" && constraint_side != "SHORT")) {
    return std::nullopt;
  }

  std::vector<std::string> ids;
  // Counts different ids, while `ids` keeps the given order and repeats: A, A, B passes with two
  // distinct ids and reports all three.
  std::set<std::string> distinct;
  if (auto list = constraint.find("evidence_ids"); list != constraint.end() && list->is_array()) {
    for (const Json& id : *list) {
      std::string text = loose::trim(loose::text(id));
      if (text.empty()) continue;
      distinct.insert(text);
      ids.push_back(std::move(text));
    }
  }
  if (distinct.size() < 2) return std::nullopt;

  // Read directly instead of through field(), so an unreadable price ends the check here rather
  // than becoming 0.
  auto zone_read = loose::number(constraint.value("zone_price", Json(nullptr)));
  if (!zone_read || std::isnan(*zone_read)) return std::nullopt;
  const double zone_price = *zone_read;
  // The sign is dropped, and a missing radius reads as 0, which the clamp then lifts to one noise
  // buffer.
  const double requested = std::fabs(field(constraint, "zone_radius"));

  const double reference =
      entry_price && std::isfinite(*entry_price) ? *entry_price : structure.current_price;
  // A default map has a buffer of 0; the floor keeps the radius positive.
  const double noise = std::max(structure.noise_buffer_price_units, 1e-08);
  // With a buffer of 0.5, requests of 0.1, 1 and 10 become 0.5, 1 and 1.5.
  const double radius = std::clamp(requested, noise, 3.0 * noise);
  // A distance exactly equal to the radius still blocks.
  if (!(zone_price > 0.0) || std::fabs(reference - zone_price) > radius) return std::nullopt;

  // An accepted break in the planned direction lifts the block, whatever the constraint says.
  if (constraint_side == "SHORT" && structure.support_contact &&
      structure.support_contact->state == "BREAKDOWN_ACCEPTED") {
    return std::nullopt;
  }
  if (constraint_side == "LONG" && structure.resistance_contact &&
      structure.resistance_contact->state == "BREAKOUT_ACCEPTED") {
    return std::nullopt;
  }

  Ai3ZoneBlock block;
  block.side = constraint_side;
  block.zone_price = zone_price;
  block.zone_radius = radius;
  // Cut only after the distinct count, so ids beyond the sixth still help to reach two.
  if (ids.size() > 6) ids.resize(6);
  block.evidence_ids = std::move(ids);
  block.required_evidence = loose::text(constraint.value("required_release_evidence", Json(nullptr)));
  if (loose::trim(block.required_evidence).empty()) block.required_evidence = kAi3DefaultEvidence;
  return block;
}

}  // namespace brightloom

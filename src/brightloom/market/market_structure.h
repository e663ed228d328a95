#pragma once
// How price stands against the nearest significant support and resistance: away, accepted through
// the level, reclaimed or rejected at it, or still unresolved in contact. Evidence only: it never
// forecasts direction. Two small rules built on it refuse a planned entry: a confirmed adverse
// reaction at a key zone (entry_structure_block) and a narrow AI3 zone block (ai3_temporary_block).
//
// Everything here is pure and never throws on market content: numbers are read leniently (a value
// that is not a number, or is NaN, counts as 0). Safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

// The fixed rule text carried by every map.
inline constexpr std::string_view kStructureContactRule =
    "Contact states constrain only same-side continuation at a key zone; they never force an opposite trade.";

// Price's relation to one chosen zone. `state` is one of AWAY, BREAKDOWN_ACCEPTED,
// BREAKOUT_ACCEPTED, RECLAIMED_LOW, REJECTED_HIGH, UNRESOLVED_LOW_CONTACT, UNRESOLVED_HIGH_CONTACT.
struct StructureContact {
  double price = 0.0;                 // the zone level, 8 decimals
  std::string state;
  double distance_price_units = 0.0;  // current price minus level, 8 decimals
  double importance = 0.0;            // 2 decimals
  Json timeframes = Json::array();    // the list the zone carried, as given

  Json to_json() const;
  // Lenient reading of to_json's record; nullopt when `value` is not an object.
  static std::optional<StructureContact> from_json(const Json& value);
};

struct MarketStructureMap {
  double current_price = 0.0;             // 8 decimals
  double noise_buffer_price_units = 0.0;  // 8 decimals
  std::optional<StructureContact> support_contact;
  std::optional<StructureContact> resistance_contact;
  std::string rule = std::string(kStructureContactRule);

  // {current_price, noise_buffer_price_units, support_contact, resistance_contact, rule}; a
  // missing contact is null.
  Json to_json() const;
  // Lenient reading of to_json's record (a map stored with a lifecycle record); a non-object gives
  // the default map without contacts.
  static MarketStructureMap from_json(const Json& value);
};

// Builds the map from a context with `bid`, `ask`, bar lists under `timeframes` (`m1`, `m5`,
// `m15`; bars ascending, the last one forming; `high`, `low`, `close` read) and optionally the
// feature snapshot's `consolidated_key_zones`. Missing parts simply contribute nothing.
MarketStructureMap build_market_structure_map(const Json& context);

struct EntryStructureBlock {
  std::string side;  // LONG or SHORT
  StructureContact zone;
  std::string required_evidence;

  Json to_json() const;  // {side, zone, required_evidence}
};

// A SHORT against a RECLAIMED_LOW support, or a LONG against a REJECTED_HIGH resistance, is
// blocked; anything else (unresolved contacts included) gives nullopt. `side` in any case.
std::optional<EntryStructureBlock> entry_structure_block(const MarketStructureMap& structure, std::string_view side);

struct Ai3ZoneBlock {
  std::string side;
  double zone_price = 0.0;
  double zone_radius = 0.0;  // the bounded radius actually applied
  std::vector<std::string> evidence_ids;  // at most 6
  std::string required_evidence;

  Json to_json() const;  // {side, zone_price, zone_radius, evidence_ids, required_evidence}
};

// The AI3 reviewer's narrow same-side zone block, read from `feedback`.`temporary_constraint`
// (`feedback` may be null or anything else). Blocks only a constraint of type
// "block_same_side_at_zone" on the planned side with at least two distinct evidence ids, when the
// planned entry (else the map's current price) lies within a radius bounded to one..three noise
// buffers of the zone, and never once the side's contact shows an accepted break.
std::optional<Ai3ZoneBlock> ai3_temporary_block(const Json& feedback, const MarketStructureMap& structure,
                                                std::string_view side,
                                                std::optional<double> entry_price = std::nullopt);

}  // namespace brightloom

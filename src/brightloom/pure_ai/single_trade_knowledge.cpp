#include "brightloom/pure_ai/single_trade_knowledge.h"

namespace brightloom::pure_ai {
namespace {

constexpr char kKnowledge[] = R"TXT(
Single-position XAUUSDT trading knowledge and discipline:
1. Process before outcome: a valid trade has a falsifiable thesis, an entry condition, an invalidation and its stop, a reachable target, an expiry and a cancellation condition before it is submitted. No position is also a valid position, and waiting for location and confirmation is part of the trade.
2. Trade location: relate price to prior swing highs and lows, consolidated support and resistance, Volume Profile, POC and value areas, liquidity pools and FVG or order-block reactions whenever those inputs exist. Never chase a long near an exhausted high or a short near an exhausted low. A level alone is not an entry: it needs a reaction, acceptance or rejection, or right-side structural confirmation.
3. Structure and path: distinguish trend continuation, pullback, reversal, mature balance, compression and liquidity sweep. Prefer the path of least structural resistance that still has room to the target. Model at least two plausible paths plus the invalidation, and wait when only one imagined path exists.
4. Breakout discipline: never bet blindly on a breakout or on a reversal. A breakout needs acceptance, follow-through and a hard stop; a reversal needs structural change (failed continuation, sweep and reclaim, CHoCH or MSS or an equivalent). Compression against a boundary can precede expansion and is not automatically safe.
5. Volume/Delta effort versus result: Delta is evidence, not a direction command. Strong effort without price progress can mean absorption or exhaustion; aligned effort, displacement, acceptance and follow-through support continuation. Binance taker Delta is source-specific, not complete global order flow.
6. Entry choice: MARKET for an already confirmed, time-sensitive setup with acceptable slippage; LIMIT for a planned location, expiring if the setup does not arrive. A pending entry is never moved toward price out of fear of missing out, and it is cancelled when structure changes before the fill.
7. Stop placement: beyond the actual structural invalidation plus a volatility and liquidity buffer, never at a convenient money amount or exactly at an obvious level. A stop is never widened after entry; if the thesis fails before the stop is reached, AI4 may close early on strong evidence.
8. Target placement: a reachable opposing liquidity pool, prior high or low, value boundary, FVG fill, measured move or structural objective, accounting for intervening zones and the expected path and never assuming one uninterrupted leg. Reward/risk alone cannot rescue a low-quality thesis.
9. Management: hold while the thesis is valid. Tighten the stop only behind a newly created and confirmed defended structure, never to a random recent wick; move the take-profit only on new evidence that the target is unlikely or that a better reachable objective exists. Never add to an open position after entry, never average down or up, never reverse directly, and never scale in or out partially; planned same-direction LIMIT layers submitted together as one idea within one risk budget are not additions.
10. One attempt and cooldown: a stopped or invalidated idea is complete. The same thesis is not repeated at once without genuinely new structure; recent losses, cancelled entries and false breaks are context for a cooldown, never reasons to force a recovery.
11. Session discipline: configured daily loss and profit limits, session duration and cooldown are deterministic controller rules, not AI discretion. The model never invents a limit that is not set, and size is never increased to recover a loss.
12. Evidence quality: separate observed fact, inference and unavailable data. Use news, DOM, footprint, open interest and similar fields only when they are supplied; state the uncertainty and the concrete next evidence that would upgrade or cancel the setup.
The user's own strategy notes stress prior highs and lows, Volume Profile and POC, FVG completion versus continuation, right-side confirmation, small structural stops, immediate acceptance of invalidation, no chasing, no reversal gambling, no stop widening, and waiting as a required action. Treat them as disciplined priors, not guarantees, and never as permission to overfit a named pattern.
)TXT";

}  // namespace

constinit const std::string_view SINGLE_TRADE_KNOWLEDGE{kKnowledge, sizeof(kKnowledge) - 1};

}  // namespace brightloom::pure_ai

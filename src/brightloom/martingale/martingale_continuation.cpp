#include "brightloom/martingale/martingale_continuation.h"

namespace brightloom::martingale {

constinit const std::string_view CONTINUATION_PLAN_RULE =
    "CONTINUATION ORDERS (optional, separate from the ladder):\n"
    "- Keep the recovery LIMIT entries in pending_orders unchanged and separate from the optional "
    "continuation_orders list; a continuation add never replaces, moves or blocks a valid LIMIT level.\n"
    "- Only when AI1's current structure and the next 1-30 minute path support a rising or falling rotation or "
    "an accepted same-direction continuation, propose at most three same-direction STOP_MARKET adds per side. "
    "Each item has side (LONG or SHORT, the ladder side), entry_price, stop_price, take_profit_price, "
    "forecast_minutes (1-30) and reason.\n"
    "- Explain the acceptance you expect, the invalidation, and the false-break or reversal evidence. Never claim "
    "a guaranteed forecast. Never propose an add in a flat range or into an adverse trend.\n"
    "- A proposal is not a submitted order: the controller waits for actual basket profit, two completed M1 "
    "directional closes and broker-confirmed profit protection before it places one add at a time.\n"
    "- Every add has its own structural stop, which may be tighter than the basket stop but never looser.\n"
    "- Adds use a non-increasing base volume, at least 1:1 gross reward to risk, and the one loss budget of the "
    "basket they join: all adds together use at most 25% of that budget and never more than the basket profit "
    "already protected by its stop.\n"
    "- Adds expire with the pending plan they came with (at most 10 minutes), are never renewed by a second "
    "analysis and never replace or block valid LIMIT entries.\n"
    "- The take_profit_price stays inside attainable structure and is never stretched to fit an add.\n"
    "- AI4 only reduces risk; new entries belong to AI1 and AI2. The native expert-advisor path does not use this "
    "schema. Return an empty continuation_orders list when no add is justified.";

}  // namespace brightloom::martingale

#include "brightloom/two_step/prompts.h"

namespace brightloom::two_step {

// COMMON is spelled once and joined to both prompts at compile time.
#define QM_TWO_STEP_COMMON \
    "Quillmarsh 2step: use only the supplied evidence; never invent data or output prices. M1 times " \
    "entries and exits; M5 supplies regime and room. Regime labels are uncalibrated; external Delta " \
    "is not the broker's order flow. Weigh spread and commission, news, the recent five trades and " \
    "daily PnL. Daily profit is not guaranteed."

const std::string_view COMMON = QM_TWO_STEP_COMMON;

const std::string_view ENTRY = QM_TWO_STEP_COMMON
    " Flat: choose only an executable LONG or SHORT. In FULL rotation buy rejected lower edges and "
    "sell rejected upper edges. HALF or NARROW shapes need a rejection or an accepted continuation; "
    "do not fade rising upper or falling lower occupancy blindly. Under STRONG one_way_pressure "
    "favour aligned continuation; avoid exhausted moves into barriers. Before a wick or local micro "
    "trend counts as an outer breakout, two closed M1 bars must accept the previous boundary. After a "
    "loss require fresh evidence; after a win reverse only on a confirmed edge rejection. Compare "
    "both directions and remaining net room. Local triggers are nearby and short-lived.";

const std::string_view POSITION = QM_TWO_STEP_COMMON
    " Holding: choose HOLD or CLOSE. Judge by completed M1 bars after entry; pre-entry candles, "
    "spread, a wick, a fractional loss or age alone do not invalidate a new trade. Close on sustained "
    "adverse structure or a real accepted move against the position; never hold an invalidated loser "
    "to avoid realising a loss. After 5/10 minutes increase review urgency, not automatic closing. "
    "Let progressing trend winners run. Close meaningful stalled or retracing profit at rejected "
    "barriers before a distant TP. Weigh position_progress and protection; unavailable profit locks "
    "are not secured. 95%-target and tick-burst captures are local rules. Never recycle a stale "
    "direction.";

const std::string_view DIRECTION_INSTRUCTIONS =
    "Choose the better protected market direction. Choose LONG or SHORT only. Use M5 to tell range "
    "from directional or breakout conditions, but treat the newest completed M1 candle and the last "
    "three M1 closes as the primary entry clock. In a confirmed range give completed M1 candles and "
    "range_reversal more weight for timing. In HALF or NARROW shapes do not keep fading the upper or "
    "lower edge once M1 and M5 have accepted a directional continuation. Re-evaluate the M1 edge "
    "every minute and do not keep an old direction merely because the previous M1 setup expired. "
    "After a profitable close near an edge, consider the opposite direction when M1 rejects that "
    "edge, without mechanically repeating the previous direction or fading an accepted breakout. "
    "Prefer an immediate protected market entry with confirmed local direction; otherwise HALF or "
    "NARROW shapes use only a nearby trigger for up to 20 seconds, including a fresh plateau just "
    "before it. Choose the direction with plausible room beyond costs. Use recent_trades as context, "
    "not proof.";

const std::string_view POSITION_ACTION_INSTRUCTIONS =
    "Choose HOLD or CLOSE for this 2step position. Use position_risk, holding age, nearby "
    "support/resistance, TP location, and current PnL. Give a fresh trade time to develop unless "
    "price structure clearly fails or risk becomes material; do not hold an invalidated losing "
    "position merely to avoid realizing a loss.";

#undef QM_TWO_STEP_COMMON

}  // namespace brightloom::two_step

#pragma once
// The AI1-AI4 summary cards of the main window: which outputs the active mode shows, the card
// texts, their "how long ago" texts, and the background snapshot of log-file times and of the
// latest AI3 record, so the window's thread never walks folders.
//
// Threads: `AiSources` is a copy taken on the window's thread; the snapshot collection reads only
// that copy and the disk, so it may run on any thread. `AiSummarySnapshots` hands out copies under
// its own lock.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/display_text.h"
#include "brightloom/desktop/mode_router.h"

namespace brightloom {

inline constexpr double AI_SUMMARY_SNAPSHOT_SECONDS = 5.0;
inline constexpr std::size_t AI_CARD_LIMIT = 220;

// State copies of the engines the cards read, taken from the router.
struct AiSources {
  std::string mode;                 // the active mode
  EngineState routed;               // the routed engine
  bool exchange_trader_routed = false;
  // The martingale engine of the martingale and two-step modes: the exchange martingale
  // controller when routed, else the MT5 martingale controller.
  EngineState martingale;
  EngineState mt5_martingale;
  EngineState mt5_trader;
  EngineState hybrid;
};
AiSources ai_sources(ModeRouter& router);

struct AiSummarySnapshot {
  Json times = Json::object();  // role ("ai1".."ai4") -> local ISO time of its newest log file
  Json ai3;                     // the latest AI3 record; null until a snapshot ran
};

// The newest file below `folder` by modification time as local ISO-8601 with offset; nullopt for
// a missing or empty folder or a file error.
std::optional<std::string> _latest_file_time(const std::filesystem::path& folder);
// The latest AI3 record of the active mode from disk (placeholders when none or unreadable).
Json _read_latest_ai3_log(const AiSources& sources);
// What a snapshot collects: the log times of the mode's AI folders and the latest AI3 record.
AiSummarySnapshot collect_ai_summary_snapshot(const AiSources& sources);

// One snapshot at a time, at most every 5 s (monotonic); the cards read the last one meanwhile.
class AiSummarySnapshots {
 public:
  using StartThread = std::function<void(const std::string& name, std::function<void()> work)>;
  AiSummarySnapshots(const Clock& clock, LoggerPtr logger, StartThread start_thread);
  // Starts a collection on "ai-summary-log-refresh" when none runs and the last one finished 5 s
  // ago or more; false when nothing started.
  bool schedule(const AiSources& sources);
  AiSummarySnapshot snapshot() const;
  // The snapshot's AI3 record, or the placeholder "尚无AI3复盘".
  Json latest_ai3() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  const Clock& clock_;
  LoggerPtr logger_;
  StartThread start_thread_;
};

// The card text of an output: its first meaningful key with protocol codes in words, else a side
// and action phrase, else `fallback`; at most 220 characters.
std::string _summary(const Json& output, std::string_view fallback);
// The AI4 card: the action's label, with the hybrid source, the reason and the confidence.
std::string _ai4_summary(const Json& output, std::string_view fallback);
// "刚刚", "N分钟前", "N小时前", or the local "%m-%d %H:%M"; "尚无时间" for none, "时间未知" when
// unreadable. A time without offset is local time.
std::string _ai_time_text(const Json& value, const Clock& clock = system_clock());

struct AiCard {
  std::string summary;
  std::string time;
  bool operator==(const AiCard&) const = default;
};
struct AiCards {
  AiCard ai1, ai2, ai3, ai4;
  Json ai1_output;  // the AI1 output the day forecast reads
};
// Fills the four cards from the sources and the snapshot; `translate` is the display translation
// (role, value, fallback) -> text.
AiCards ai_cards(const AiSources& sources, const AiSummarySnapshot& snapshot,
                 const display::DisplayTranslate& translate, const Clock& clock = system_clock());

// The four AI outputs the log window shows for the active mode, placeholders where missing; AI3
// comes from `ai3_record`.
struct AiLogOutputs {
  Json ai1, ai2, ai3, ai4;
};
AiLogOutputs ai_log_outputs(const AiSources& sources, const Json& ai3_record);

// The daily-review folder "每日优化建议" opens for the active mode.
std::filesystem::path daily_reviews_folder(const AiSources& sources);

}  // namespace brightloom

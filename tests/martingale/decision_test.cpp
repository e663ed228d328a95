/*
 * Pins down how a loosely typed JSON answer becomes a bounded Decision, and when that decision
 * gets an expiry. Table rows go through normalize_ai_decision one by one, and separate tests cover
 * the reason text and the values that raise ValueError. A fake clock and a fixed time zone make
 * the result of expiry_for reproducible. A missing or unknown action falls back to PAUSE_EA,
 * whereas a duration such as "soon" rejects the whole answer.
 */
#include "brightloom/martingale/decision.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::martingale {
namespace {

struct Case {
  const char* name;
  Json answer;
  std::string action;
  std::int64_t duration;
  std::int64_t confidence;
};

// The action ignores case but is not trimmed, so " ALLOW_EA" pauses, while the confidence label "
// Moderate " is trimmed first. ALLOW_EA has a floor of 10 minutes that PAUSE_EA lacks: a pause of
// 3 stays 3.
TEST(NormalizeAiDecision, BoundsActionDurationAndConfidence) {
  // Confidence up to 1 is read as a fraction, so 0.75 gives 75 and 1 gives 100; larger numbers are
  // percentages held within 0 to 100.
  const Case cases[] = {
      {"lower-case action alone", {{"action", "allow_ea"}}, "ALLOW_EA", 10, 0},
      {"leading blank", {{"action", " ALLOW_EA"}, {"duration_minutes", 30}}, "PAUSE_EA", 30, 0},
      {"unknown action", {{"action", "BUY"}}, "PAUSE_EA", 0, 0},
      {"null action", {{"action", nullptr}}, "PAUSE_EA", 0, 0},
      {"allow below minimum", {{"action", "ALLOW_EA"}, {"duration_minutes", -5}}, "ALLOW_EA", 10, 0},
      {"exit above maximum", {{"action", "SAFE_EXIT"}, {"duration_minutes", 500}}, "SAFE_EXIT", 180, 0},
      {"pause keeps short wait", {{"action", "PAUSE_EA"}, {"duration_minutes", 3}}, "PAUSE_EA", 3, 0},
      {"duration text", {{"action", "PAUSE_EA"}, {"duration_minutes", " 30 "}}, "PAUSE_EA", 30, 0},
      {"duration fraction", {{"action", "PAUSE_EA"}, {"duration_minutes", 30.9}}, "PAUSE_EA", 30, 0},
      {"duration empty text", {{"action", "PAUSE_EA"}, {"duration_minutes", ""}}, "PAUSE_EA", 0, 0},
      {"confidence fraction", {{"confidence", 0.75}}, "PAUSE_EA", 0, 75},
      {"confidence fraction text", {{"confidence", "0.75"}}, "PAUSE_EA", 0, 75},
      {"confidence percent", {{"confidence", "75%"}}, "PAUSE_EA", 0, 75},
      {"confidence double percent", {{"confidence", "75%%"}}, "PAUSE_EA", 0, 75},
      {"confidence tie to even", {{"confidence", 72.5}}, "PAUSE_EA", 0, 72},
      {"label high", {{"confidence", "High"}}, "PAUSE_EA", 0, 80},
      {"label moderate", {{"confidence", " Moderate "}}, "PAUSE_EA", 0, 60},
      {"unknown label", {{"confidence", "very high"}}, "PAUSE_EA", 0, 0},
      {"one means all", {{"confidence", 1}}, "PAUSE_EA", 0, 100},
      {"above range", {{"confidence", 150}}, "PAUSE_EA", 0, 100},
      {"negative", {{"confidence", -3}}, "PAUSE_EA", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = normalize_ai_decision(c.answer);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.duration_minutes, c.duration);
    EXPECT_EQ(d.confidence, c.confidence);
  }
}

// The limit counts characters, not bytes: the test character takes three bytes in UTF-8, so 1500
// of them shrink to 1000, or 3000 bytes, without splitting one.
TEST(NormalizeAiDecision, ReasonDefaultsAndIsCutByCharacters) {
  EXPECT_EQ(normalize_ai_decision(Json{{"action", "ALLOW_EA"}}).reason, "AI did not provide a reason");
  std::string long_reason;
  for (int i = 0; i < 1500; ++i) long_reason += "震";
  const Decision d = normalize_ai_decision(Json{{"reason", long_reason}});
  EXPECT_EQ(d.reason, long_reason.substr(0, 1000 * 3));
  // No action was given, so the fallback action must not permit trading.
  EXPECT_FALSE(d.allow_trading());
}

TEST(NormalizeAiDecision, UnconvertibleValuesFailTheWholeAnswer) {
  // Type matters for fractions: the number 30.9 is cut to 30, but the text "30.5" throws.
  for (const Json& answer : {Json{{"action", "ALLOW_EA"}, {"duration_minutes", "30.5"}},
                             Json{{"duration_minutes", "soon"}}, Json{{"duration_minutes", Json::array({1})}},
                             Json{{"confidence", "nan"}}, Json{{"confidence", "inf"}}}) {
    SCOPED_TRACE(answer.dump());
    EXPECT_THROW(normalize_ai_decision(answer), ValueError);
  }
}

TEST(ExpiryFor, AllowGetsWindowEndWithTheLocalOffset) {
  testing::ScopedEnv tz("TZ", "Asia/Kolkata");
  // The C library may keep the earlier zone until tzset rereads TZ.
  tzset();
  testing::FakeClock clock(1767225600.0);  // 2026-01-01T00:00:00Z
  Decision allow{"ALLOW_EA", 45, "ok", 70};
  const auto expiry = expiry_for(allow, clock);
  ASSERT_TRUE(expiry.has_value());
  // 45 minutes after midnight UTC is 00:45, which the +05:30 offset turns into 06:15 local time.
  EXPECT_EQ(epoch_seconds(expiry->utc), 1767225600.0 + 45 * 60);
  EXPECT_EQ(expiry->utc_offset, std::chrono::seconds(5 * 3600 + 1800));
  EXPECT_EQ(expiry->iso_text(), "2026-01-01T06:15:00.000000+05:30");

  // The 45 minutes are ignored here, because only ALLOW_EA opens a window.
  EXPECT_FALSE(expiry_for(Decision{"PAUSE_EA", 45, "", 0}, clock));
  EXPECT_FALSE(expiry_for(Decision{"SAFE_EXIT", 45, "", 0}, clock));
}

}  // namespace
}  // namespace brightloom::martingale

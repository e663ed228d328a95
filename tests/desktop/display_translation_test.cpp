/*
 * Covers the on-screen translator: which texts are worth a request, how payload keys are
 * localised, and how a request moves from asked to cached. In the fixture, a display call returns
 * the original text at once and at most parks one job in `queued`; running the queue sends the
 * request to the loopback provider, and a later display call reads the stored translation. Time
 * comes from a fake clock, so the hold after a failure is tested without waiting. The last test
 * leaves the thread hook unset and works with the translator's own threads.
 */
#include "brightloom/desktop/display_translation.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_ai_provider.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using testing::FakeAiFormat;
using testing::FakeAiProvider;
using testing::FakeClock;

constexpr const char* kEnglish = "Price holds above support.";  // 26 characters
constexpr const char* kMarker = "你只是一名界面文本翻译器";

// A translator on a loopback provider whose threads wait in `queued` until the test runs them.
struct Translation : ::testing::Test {
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  FakeAiProvider provider{FakeAiFormat::kOpenAiChat};
  std::filesystem::path provider_file =
      testing::write_provider_file(tmp.path(), testing::fake_provider_settings(provider, "sk-test"));
  FakeClock clock;
  std::vector<std::function<void()>> queued;
  std::atomic<int> refreshed{0};
  // Members are built in declaration order, so the translator must stay last: options() starts the
  // provider client and captures the provider file, clock, queue and counter declared above it.
  DisplayTranslator translator{options()};

  DisplayTranslatorOptions options() {
    DisplayTranslatorOptions o;
    o.provider_path = [this] { return provider_file; };
    o.data_root = tmp.path();
    ProviderClientOptions client;
    client.data_root = tmp.path();
    // A sleeper that returns at once means a wait the client requests through it costs the test no
    // real time.
    client.sleeper = [](double) {};
    o.client = std::make_shared<ProviderClient>(client);
    o.start_thread = [this](const std::string&, std::function<void()> work) { queued.push_back(std::move(work)); };
    o.on_translated = [this] { ++refreshed; };
    o.clock = &clock;
    return o;
  }
  void run_queued() {
    // The queue is emptied before the jobs run, so a job that starts another one appends to a
    // fresh vector instead of invalidating this loop. Such a job stays parked until the next
    // run_queued(). The clear() is needed because a moved-from vector has no guaranteed content.
    auto works = std::move(queued);
    queued.clear();
    for (auto& work : works) work();
  }
  std::string show(const std::string& text, const std::string& role = "AI2:card") {
    return translator._display_text_with_translation(role, text, "");
  }
};

TEST(DisplayTranslationRule, WhatIsWorthSending) {
  // The rejected texts each fail for a different reason: a code word, an error text with a
  // bracketed tag, an error text in plain English, and one of only 10 characters. The mixed
  // sentence has 10 Latin letters against 13 Chinese characters. The last case shows that
  // surrounding blanks do not disqualify a text.
  const std::vector<std::pair<std::string, bool>> cases{
      {kEnglish, true},
      {"ALLOW_EA", false},
      {"[网络超时] the provider did not answer in time at all", false},
      {"request failed with http status 503 upstream", false},
      {"short text", false},
      {"趋势仍然偏多，价格在支撑上方 holds above", false},  // too few Latin letters against the CJK ones
      {"   Price holds above support.   ", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_needs_display_translation(Json(text)), expected) << text;
}

TEST(DisplayTranslationRule, LocalisedPayload) {
  // Known keys and known values are replaced, also inside nested arrays. An empty string becomes a
  // placeholder sentence, numbers stay as they are, and an unknown key keeps its name while its
  // value is still trimmed and looked up, so " MARKET " becomes 市价.
  const Json payload = _ai2_display_payload(
      Json{{"action", "ALLOW_EA"}, {"cancel_if_below", ""}, {"pending_orders", Json::array({{{"direction", "LONG"}}})},
           {"confidence", 72}, {"other", " MARKET "}});
  EXPECT_EQ(payload, (Json{{"动作", "允许运行"},
                           {"下破失效价", "AI已完成分析，当前等待最新行情确认"},
                           {"挂单计划", Json::array({{{"方向", "做多"}}})},
                           {"信心度", 72},
                           {"other", "市价"}}));
  // A bare string is returned untouched, although the same "LONG" is translated when it is the
  // value of a field.
  EXPECT_EQ(_ai2_display_payload(Json("LONG")), Json("LONG"));
}

TEST_F(Translation, OneRequestThenTheCachedText) {
  provider.answer(provider.success({{"translation", "价格守在支撑上方。"}}));
  EXPECT_EQ(show(kEnglish), kEnglish);
  EXPECT_EQ(show(kEnglish), kEnglish);  // pending: no second thread
  ASSERT_EQ(queued.size(), 1u);
  run_queued();
  ASSERT_EQ(provider.request_count(), 1u);
  const Json body = provider.bodies().front();
  const std::string system = body["messages"][0]["content"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test on the system
  // message.
  EXPECT_EQ(system.rfind(kMarker, 0), 0u) << system;
  EXPECT_EQ(body["max_tokens"], 900);
  EXPECT_EQ(refreshed.load(), 1);
  EXPECT_EQ(show(kEnglish), "价格守在支撑上方。");
  EXPECT_TRUE(queued.empty());
  // Another role is another key.
  EXPECT_EQ(show(kEnglish, "forecast"), kEnglish);
  EXPECT_EQ(queued.size(), 1u);
}

TEST_F(Translation, NothingSentForShortOrErrorTexts) {
  EXPECT_EQ(show("ALLOW_EA"), "ALLOW_EA");
  EXPECT_EQ(show("[网络超时] the provider did not answer in time"), "[网络超时] the provider did not answer in time");
  // An empty text is shown as a placeholder and starts no request.
  EXPECT_EQ(show(""), "暂无最新AI输出");
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(provider.total_request_count(), 0u);
}

TEST_F(Translation, AtMostTwoAtOnceAndAThirdLater) {
  provider.answer(provider.success({{"translation", "译文"}}));
  show("First sentence in English here.");
  show("Second sentence in English here.");
  EXPECT_EQ(show("Third sentence in English here."), "Third sentence in English here.");
  EXPECT_EQ(queued.size(), 2u);
  // A slot is taken as soon as the job is handed to the thread hook, not when its request begins:
  // both jobs are still parked here and already count as running.
  EXPECT_EQ(translator.running(), 2);
  run_queued();
  EXPECT_EQ(translator.running(), 0);
  // The third text was dropped, not remembered. It gets its translation only because the display
  // asks for it again below.
  EXPECT_EQ(provider.request_count(), 2u);
  show("Third sentence in English here.");  // a later refresh asks for it
  ASSERT_EQ(queued.size(), 1u);
  run_queued();
  EXPECT_EQ(show("Third sentence in English here."), "译文");
}

TEST_F(Translation, AFailureHoldsTheTextBackFor120Seconds) {
  provider.answer(FakeAiProvider::status(500));
  show(kEnglish);
  run_queued();
  const std::size_t asked = provider.request_count();
  EXPECT_EQ(asked, 1u) << "one attempt only";
  // on_translated reports stored translations only, so a failed request causes no redraw.
  EXPECT_EQ(refreshed.load(), 0);
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(show(kEnglish), kEnglish);
  EXPECT_TRUE(queued.empty());
  // 119 + 2 = 121 seconds since the failure, just past the 120-second hold, so the next display
  // call may ask again.
  clock.advance(std::chrono::seconds(2));
  provider.answer(provider.success({{"translation", kEnglish}}));  // the same text is no translation
  show(kEnglish);
  ASSERT_EQ(queued.size(), 1u);
  run_queued();
  EXPECT_EQ(show(kEnglish), kEnglish);
  EXPECT_TRUE(queued.empty()) << "held back again";
}

TEST_F(Translation, PayloadFieldsUnderTheirRoles) {
  provider.answer(provider.success({{"translation", "译文"}}));
  // The payload is localised first, because the explanation fields are recognised by their Chinese
  // names: `reason` has become 决策原因 and `decision_evidence` 决策依据 by the time the translator sees
  // them.
  const Json shown = _ai2_display_payload(Json{{"reason", kEnglish}, {"decision_evidence", kEnglish}});
  translator._translate_payload_fields("AI2", shown);
  ASSERT_EQ(queued.size(), 1u) << "only 决策原因 is an explanation field after localising";
  run_queued();
  const Json translated = translator._translate_payload_fields("AI2", shown);
  EXPECT_EQ(translated["决策原因"], "译文");
  EXPECT_EQ(translated["决策依据"], kEnglish);
}

// Real threads: translations finishing while another thread keeps asking.
TEST(DisplayTranslationThreads, FinishingWhileTheWindowAsks) {
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  FakeAiProvider provider{FakeAiFormat::kOpenAiChat};
  provider.answer(provider.success({{"translation", "译文"}}));
  const auto file = testing::write_provider_file(tmp.path(), testing::fake_provider_settings(provider, "sk-test"));
  // Declared before the translator, so the counter that its callback increments is destroyed after
  // it.
  std::atomic<int> refreshed{0};
  DisplayTranslatorOptions o;
  o.provider_path = [file] { return file; };
  o.data_root = tmp.path();
  ProviderClientOptions client;
  client.data_root = tmp.path();
  o.client = std::make_shared<ProviderClient>(client);
  o.on_translated = [&] { ++refreshed; };
  DisplayTranslator translator(o);
  const std::vector<std::string> texts{"First sentence in English here.", "Second sentence in English here.",
                                       "Third sentence in English here.", "Fourth sentence in English here."};
  // Two slots cannot take four texts in one round, so the loop keeps asking until all four are
  // reported. The bound of 200 rounds with 5 ms sleeps ends the loop even if a translation never
  // arrives.
  for (int round = 0; round < 200 && refreshed.load() < 4; ++round) {
    for (const auto& text : texts) translator._display_text_with_translation("AI1:card", text, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(translator.wait_idle(std::chrono::seconds(10)));
  for (const auto& text : texts) EXPECT_EQ(translator._display_text_with_translation("AI1:card", text, ""), "译文");
  // One request per text, however often the loop asked while a translation was pending.
  EXPECT_EQ(provider.request_count(), 4u);
}

}  // namespace
}  // namespace brightloom

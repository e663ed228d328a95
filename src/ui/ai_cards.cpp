#include "ui/ai_cards.h"

#include <filesystem>

#include <QDesktopServices>
#include <QLabel>

#include "brightloom/desktop/display_translation.h"
#include "ui/app.h"
#include "ui/curve_chart.h"
#include "ui/status_refresh.h"
#include "ui/widget_text.h"

namespace brightloom::ui {
namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

AiPanel::AiPanel(App& app)
    : opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      app_(app),
      snapshots_(system_clock(), app.logger(),
                 [&app](const std::string& name, std::function<void()> work) {
                   app.workers().start(name, std::move(work), app.core());
                 }) {}

// ---- The log window -------------------------------------------------------------------------------

void AiPanel::_toggle_ai_panel() {
  if (ai_window_) {
    if (ai_window_->isVisible()) {
      _hide_ai_window();
      return;
    }
  } else {
    ai_window_ = new AiLogWindow(&app_);
  }
  ai_window_->show();
  ai_window_->raise();
  ai_panel_visible_ = true;
  _refresh_ai_text();
}

void AiPanel::_hide_ai_window() {
  if (ai_window_) ai_window_->hide();
  ai_panel_visible_ = false;
}

void AiPanel::_refresh_ai_text() {
  if (!ai_window_) return;
  // The close button hides the window behind our back.
  ai_panel_visible_ = ai_window_->isVisible();
  const AiSources sources = ai_sources(app_.controller());
  if (sources.mode != MODE_HYBRID) _schedule_ai_summary_snapshot(sources);
  const AiLogOutputs outputs = ai_log_outputs(sources, snapshots_.latest_ai3());
  DisplayTranslator& translator = app_.display_translator();
  auto text = [](const Json& value) {
    loose::DumpStyle style = loose::kIndented;
    style.non_finite = loose::NonFinite::kLiterals;
    return q(loose::dump(value, style));
  };
  ai_window_->write({text(translator._translate_payload_fields("AI1", _ai2_display_payload(outputs.ai1))),
                     text(translator._translate_payload_fields("AI2", _ai2_display_payload(outputs.ai2))),
                     text(outputs.ai3), text(outputs.ai4)});
}

void AiPanel::_refresh_translated_display() {
  if (app_.closing()) return;
  _refresh_ai_summaries();
  if (ai_window_ && ai_window_->isVisible()) _refresh_ai_text();
}

// ---- The cards ------------------------------------------------------------------------------------

void AiPanel::_schedule_ai_summary_snapshot(const AiSources& sources) {
  if (app_.closing()) return;
  snapshots_.schedule(sources);
}

void AiPanel::_refresh_ai_summaries() {
  const AiSources sources = ai_sources(app_.controller());
  _schedule_ai_summary_snapshot(sources);
  DisplayTranslator& translator = app_.display_translator();
  auto translate = [&translator](std::string_view role, const Json& value, std::string_view fallback) {
    return translator._display_text_with_translation(role, value, fallback);
  };
  const AiCards cards = ai_cards(sources, snapshots_.snapshot(), translate);

  // The day forecast.
  const display::ColouredText forecast = display::day_forecast_text(cards.ai1_output);
  const std::string text = translate("forecast", Json(forecast.text), "当前等待AI1确认下一段走势");
  StatusBoard& vars = app_.vars();
  vars.set("day_direction", q(text));
  vars.set("expected_forecast", QStringLiteral("今日剩余走势：") + q(text));
  if (!text.empty() && app_.widgets().expected_forecast_label) {
    vars.set_style(app_.widgets().expected_forecast_label, q("color: " + forecast.colour + ";"));
  }

  const std::pair<const char*, const AiCard*> rows[] = {
      {"AI1", &cards.ai1}, {"AI2", &cards.ai2}, {"AI3", &cards.ai3}, {"AI4", &cards.ai4}};
  const auto& widgets = app_.widgets();
  for (const auto& [role, card] : rows) {
    if (auto it = widgets.ai_summary_labels.find(role); it != widgets.ai_summary_labels.end()) {
      set_text_if_changed(it->second, q(card->summary));
    }
    if (auto it = widgets.ai_time_labels.find(role); it != widgets.ai_time_labels.end()) {
      set_text_if_changed(it->second, q(card->time));
    }
  }
}

// ---- The actions ----------------------------------------------------------------------------------

void AiPanel::open_folder(const fs::path& folder) {
  fs::create_directories(folder);
  if (opener) opener(QUrl::fromLocalFile(q(folder.string())));
}

void AiPanel::_open_daily_reviews() {
  app_.action(
      [this] {
        open_folder(daily_reviews_folder(ai_sources(app_.controller())));
        return false;
      },
      {});
}

void AiPanel::_open_knowledge_folder() {
  app_.action(
      [this] {
        KnowledgeBase& knowledge = app_.ai5->knowledge();
        fs::create_directories(knowledge.user_dir());
        open_folder(knowledge.root());
        return false;
      },
      {});
}

void AiPanel::_clear_curve() {
  app_.action(
      [this] {
        std::shared_ptr<CurveStore> store = app_.status_refresh().curves().active();
        std::optional<fs::path> backup;
        if (store) {
          backup = store->clear(app_.core()->root / (store->demo_mode() ? "demo_curve_backups" : "curve_backups"));
        }
        if (CurveChart* chart = app_.status_refresh().chart()) chart->set_points({});
        app_.vars().set("message", QStringLiteral("曲线已清除，备份：") +
                                       (backup ? q(backup->filename().string()) : QStringLiteral("无数据")));
        return false;
      },
      {});
}

bool AiPanel::_clear_runtime_display() {
  StatusBoard& vars = app_.vars();
  if (app_.controller().active_mode() != MODE_PURE_AI) {
    vars.set("message", QStringLiteral("清除界面状态仅用于交易员模式"));
    return false;
  }
  auto* history = dynamic_cast<DisplayHistory*>(app_.core()->pure_ai.get());
  if (!history) throw RuntimeError("交易员模式引擎不支持清除界面状态");
  history->clear_display_history();
  vars.set("decision", QStringLiteral("尚未分析"));
  vars.set("trade_detail", QStringLiteral("当前无交易员模式持仓和挂单"));
  vars.set("trade_reason", QStringLiteral("等待下一次分析"));
  for (const auto& [role, label] : app_.widgets().ai_summary_labels) {
    if (label) label->setText(QStringLiteral("尚无本次会话记录"));
  }
  return true;
}

}  // namespace brightloom::ui

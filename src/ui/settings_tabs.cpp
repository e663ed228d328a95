// The four strategy tabs of the settings window: martingale, trader, hybrid and two-step.

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/settings_rows.h"
#include "ui/settings_window.h"
#include "ui/widgets.h"

namespace brightloom::ui {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Puts several widgets side by side so that they can fill one grid cell. They are usually created
// with the page as parent and move into the box here; the stretch at the end keeps them at the
// left.
QWidget* boxed(QWidget* parent, std::initializer_list<QWidget*> widgets) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : widgets) {
    w->setParent(box);
    layout->addWidget(w);
  }
  layout->addStretch(1);
  return box;
}

// The note sits to the right of the widget in the same cell; wrap_px limits its width so that long
// text breaks into lines, and 0 sets no limit.
QWidget* with_note(QWidget* parent, QWidget* widget, const QString& note, int wrap_px = 0) {
  return boxed(parent, {widget, note_label(parent, note, "#8fa8c7", wrap_px)});
}

}  // namespace

// Rows are numbered by a running counter, so a row can be added or moved without renumbering the
// rest. The widget helpers register each control under its configuration key, which is how the
// save and the refresh methods find it again.
void SettingsWindow::build_martingale_tab(QWidget* page) {
  QGridLayout* grid = settings_grid(page);
  int row = 0;
  // The form stores a value while the list shows a label: label_of turns the stored value into the
  // label to select, and chosen_value makes the way back when the form is saved.
  add_field_row(
      grid, row++, "挂单执行模式",
      with_note(
          page,
          fixed_list(page, "martingale_execution_mode", labels::martingale_execution_mode(),
                     q(labels::martingale_execution_mode().label_of(form().text("martingale_execution_mode"))), 24),
          QStringLiteral("AI挂单模式由规则程序执行止盈、远端止损和撤单；EA模式保持旧逻辑。")));
  QComboBox* venue = fixed_list(page, "martingale_venue", labels::martingale_venue(),
                                q(labels::martingale_venue().label_of(form().text("martingale_venue"))), 24);
  // Connected after the list has its initial text, so building the tab does not fire it. The
  // constructor sets the first visibility itself once all tabs exist.
  connect(venue, &QComboBox::currentTextChanged, this, [this] { refresh_venue_frames(); });
  add_field_row(grid, row++, "执行场所",
                with_note(page, venue,
                          QStringLiteral(
                              "默认 MT5；选择交易所后使用通用设置中保存的交易所账户。双向马丁要求交易所对冲持仓模式。"),
                          430));

  // Kept as a member because refresh_venue_frames shows this group only while the venue list reads
  // "币圈交易所".
  martingale_exchange_frame_ = new QGroupBox(QStringLiteral("马丁交易所账户与品种"), page);
  martingale_exchange_frame_->setObjectName(QStringLiteral("martingale_exchange_frame"));
  auto* frame = new QGridLayout(martingale_exchange_frame_);
  frame->setColumnStretch(1, 1);
  auto* manage = new QPushButton(QStringLiteral("新建/管理账户"), martingale_exchange_frame_);
  // The martingale picker works from its own account table, so it is refreshed separately after
  // the account manager call has returned.
  connect(manage, &QPushButton::clicked, this, [this] {
    manage_exchange_accounts();
    refresh_mart_exchange_accounts();
  });
  // account_list compares this exact key to choose the martingale account table and the martingale
  // symbol refresh; with another key the picker would drive the trader tab's symbols.
  add_field_row(frame, 0, "交易所账户", account_list(martingale_exchange_frame_, "martingale_exchange_account_id", 32),
                manage);
  auto* refresh = new QPushButton(QStringLiteral("刷新品种"), martingale_exchange_frame_);
  refresh->setObjectName(QStringLiteral("refresh_mart_symbols"));
  connect(refresh, &QPushButton::clicked, this, [this] { refresh_mart_exchange_symbols(); });
  QComboBox* mart_symbols = symbol_list(martingale_exchange_frame_, "martingale_exchange_symbol", 32);
  // textEdited reports typing only, not text set by code, so filling the list from code does not
  // start the filter again. Storing the text is done separately by symbol_list, which follows
  // every change.
  connect(mart_symbols->lineEdit(), &QLineEdit::textEdited, this, [this] { filter_mart_symbols(); });
  add_field_row(frame, 1, "交易所品种", mart_symbols, refresh);
  frame->addWidget(note_label(martingale_exchange_frame_,
                              QStringLiteral("可输入搜索或从下拉选择；必须与交易所返回的永续品种一致。"), "#8fa8c7"),
                   2, 1, 1, 2);
  // The group has a grid of its own and takes a single row here across all four columns, so hiding
  // it leaves the numbering of the rows below unchanged.
  grid->addWidget(martingale_exchange_frame_, row++, 0, 1, 4);

  add_field_row(grid, row++, "安全退出盈亏目标", text_field(page, "loss", 24), nullptr,
                "默认-10表示浮亏缩小到10以内即可退出；填写5表示必须浮盈达到5后才退出。");
  add_field_row(grid, row++, "高回撤观察线", text_field(page, "high_drawdown", 24), nullptr,
                "达到后进入安全退出观察流程。");
  add_field_row(grid, row++, "最大单笔手数", text_field(page, "max_volume", 24), nullptr,
                "达到后进入安全退出观察流程。");
  add_field_row(grid, row++, "AI4 安全退出评级", check_box(page, "ai4_enabled", q(form().ai4_check_text)), nullptr,
                "AI4 只在安全退出阶段评估回到小亏损区域的概率，并调整等待浮亏范围；关闭后固定按安全关闭浮亏线执行。");
  // Each entry gives label, form key and help text. The key also becomes the field's object name,
  // so a misspelt one would edit a different form entry without any error here.
  const std::vector<std::tuple<const char*, const char*, const char*>> ai4 = {
      {"恢复目标概率下限 %", "ai4_recovery_probability", "达到此概率时，AI4 可继续等待回到接近安全区域。"},
      {"扩大一级概率下限 %", "ai4_expand_1_probability", "低于恢复概率但达到此值时，允许把退出浮亏范围扩大到一级。"},
      {"扩大一级浮亏", "ai4_expand_1_loss", "AI4 一级扩大后的最大等待浮亏，单位是账户货币。"},
      {"扩大二级概率下限 %", "ai4_expand_2_probability", "达到此值时允许使用二级浮亏范围；再低则倾向立即退出。"},
      {"扩大二级浮亏", "ai4_expand_2_loss", "AI4 二级扩大后的最大等待浮亏，单位是账户货币。"},
  };
  for (const auto& [label, key, help] : ai4)
    add_field_row(grid, row++, label, text_field(page, key, 20), nullptr, help);
  grid->addWidget(section_heading(page, QStringLiteral("AI挂单参数：")), row++, 0, 1, 2);
  // The multiplier's help text gives the rule the user sees: start 0.01 with multiplier 1.1 makes
  // 0.011 on layer 2, which a step of 0.01 cuts down to 0.01, not up to 0.02. The fields here only
  // hold the typed text.
  const std::vector<std::tuple<const char*, const char*, const char*>> pending = {
      {"起始数量/手数", "martingale_ai_start_volume",
       "MT5使用手数；交易所使用该品种的基础数量或合约张数。规则程序按交易所最小数量和步长向下截断。"},
      {"数量/手数乘数", "martingale_ai_volume_multiplier",
       "每层数量=起始数量×乘数^(层数-1)，随后按当前场所的最小步长向下截断，不会把0.011强行放大成0.02。"},
      {"单边最大挂单数", "martingale_ai_max_pending_per_side", "规则程序硬限制，防止AI返回过多挂单。"},
      {"单边盈利目标", "martingale_ai_single_side_profit_target",
       "按实际tick value、手数和开仓均价计算达到目标的价格，单位账户货币。"},
  };
  for (const auto& [label, key, help] : pending)
    add_field_row(grid, row++, label, text_field(page, key, 20), nullptr, help);
  add_field_row(
      grid, row++, "马丁运行频率",
      fixed_list(page, "martingale_ai_trade_frequency", labels::martingale_frequency(),
                 q(labels::martingale_frequency().label_of(form().text("martingale_ai_trade_frequency"))), 24),
      nullptr,
      "低频质量要求更高；中频为默认；高频更快复核；持续运行持续复核震荡，仅在超级/"
      "明确单边、流动性失效或连续三次真实止损时暂停。报价、止损、层距和时间过滤等硬规则始终有效。");
  add_field_row(
      grid, row++, "挂单方向",
      fixed_list(page, "martingale_ai_direction_mode", labels::martingale_direction(),
                 q(labels::martingale_direction().label_of(form().text("martingale_ai_direction_mode"))), 24));
  // Check boxes write to form_.flags, while text fields and lists end up in form_.texts; a key
  // must be read from the map that matches its control.
  add_field_row(
      grid, row++, "每单自带远端止损",
      check_box(page, "martingale_ai_stop_enabled", QStringLiteral("开启（止损位必须位于最后一层挂单之外）")));
  add_field_row(
      grid, row++, "盈利移动止损",
      check_box(page, "martingale_ai_trailing_stop_enabled", QStringLiteral("启用（规则 + AI4 协同移动止损）")));
  // row is now one past the last used row. Giving that empty row the stretch lets it absorb spare
  // height, so the rows above stay packed at the top.
  grid->setRowStretch(row, 1);
}

void SettingsWindow::build_trader_tab(QWidget* page) {
  QGridLayout* grid = settings_grid(page);
  int row = 0;
  QComboBox* venue = fixed_list(page, "pure_ai_venue", labels::trader_venue(),
                                q(labels::trader_venue().label_of(form().text("pure_ai_venue"))), 26);
  // A venue change affects both the exchange controls and the STOP status line. stop_status_ is
  // created further down, which is fine because this cannot fire before the tab is built and the
  // user changes the list.
  connect(venue, &QComboBox::currentTextChanged, this, [this] {
    update_venue_fields();
    refresh_stop_status();
  });
  add_field_row(grid, row++, "执行场所", venue);
  // The stored venue is shown as it is; while its terminal cannot run, the row says so.
  mt5_venue_note_ = note_label(page,
                               QStringLiteral("MT5尚未配置可用：请在“通用”中选择MT5程序路径和数据目录；"
                                              "只使用币圈交易所时，请在此改选“币圈交易所”。"),
                               "#f59e0b", 590);
  mt5_venue_note_->setObjectName(QStringLiteral("mt5_venue_note"));
  // Starts in column 1 so that the note lines up under the venue list. refresh_venue_frames
  // decides whether it shows, from the venue on display and the MT5 paths in the form.
  grid->addWidget(mt5_venue_note_, row++, 1, 1, 3);

  // f is the parent of everything in the group, so hiding the frame hides the account, symbol and
  // fee controls together.
  trader_exchange_frame_ = new QGroupBox(QStringLiteral("币圈交易所设置"), page);
  trader_exchange_frame_->setObjectName(QStringLiteral("trader_exchange_frame"));
  QWidget* f = trader_exchange_frame_;
  auto* frame = new QGridLayout(f);
  frame->setColumnStretch(1, 1);
  auto* manage = new QPushButton(QStringLiteral("新建/测试账户"), f);
  connect(manage, &QPushButton::clicked, this, [this] { manage_exchange_accounts(); });
  // This key selects the trader side in account_list: the accounts come from form_.accounts, and a
  // new choice calls refresh_exchange_symbols.
  add_field_row(frame, 0, "交易所账户", account_list(f, "pure_ai_exchange_account_id", 34), manage);
  auto* demo = new QPushButton(QStringLiteral("模拟盘单次下单测试"), f);
  connect(demo, &QPushButton::clicked, this, [this] { demo_exchange_trade(); });
  new Tooltip(demo, QStringLiteral("在已保存的模拟盘账户上执行一次完整下单链路检查；不会绕过仓位预算和止损保护。"));
  // The alignment keeps the button at its natural width; without it the button would fill the
  // stretching column 1.
  frame->addWidget(demo, 1, 1, Qt::AlignLeft);
  auto* refresh = new QPushButton(QStringLiteral("刷新品种"), f);
  refresh->setObjectName(QStringLiteral("refresh_symbols"));
  connect(refresh, &QPushButton::clicked, this, [this] { refresh_exchange_symbols(); });
  QComboBox* symbols = symbol_list(f, "pure_ai_exchange_symbol", 34);
  connect(symbols->lineEdit(), &QLineEdit::textEdited, this, [this] { filter_exchange_symbols(); });
  add_field_row(frame, 2, "交易品种搜索", symbols, refresh);
  // The two fee rows are placed by hand because their help icons go in column 2, next to the
  // field, whereas add_field_row puts help in column 3. row_label still supplies the same trailing
  // colon.
  frame->addWidget(new QLabel(row_label(QStringLiteral("挂单手续费 %")), f), 3, 0, Qt::AlignRight);
  frame->addWidget(text_field(f, "pure_ai_exchange_maker_fee_pct", 18), 3, 1);
  frame->addWidget(
      help_icon(
          f,
          QStringLiteral(
              "默认0.02%，对应 Binance/OKX 常见普通等级挂单费率；实际费率随VIP等级变化，请按交易所账户费率修改。"),
          "#70a7ff"),
      3, 2);
  frame->addWidget(new QLabel(row_label(QStringLiteral("市价手续费 %")), f), 4, 0, Qt::AlignRight);
  frame->addWidget(text_field(f, "pure_ai_exchange_taker_fee_pct", 18), 4, 1);
  frame->addWidget(
      help_icon(f, QStringLiteral("默认0.05%，用于市价/突破入场及保守估算退出费用；实际费率不同可自行修改。"),
                "#70a7ff"),
      4, 2);
  grid->addWidget(trader_exchange_frame_, row++, 0, 1, 4);

  add_field_row(grid, row++, "交易时间框架",
                fixed_list(page, "pure_ai_timeframe_profile", labels::timeframe_profile(),
                           q(labels::timeframe_profile().label_of(form().text("pure_ai_timeframe_profile"))), 26));
  grid->addWidget(note_label(page, QStringLiteral("时间框架决定分析结构、TP/SL距离和持仓周期，不再与每日笔数绑定。"),
                             "#94a3b8", 590),
                  row++, 1, 1, 3);
  add_field_row(grid, row++, "交易频率",
                fixed_list(page, "pure_ai_trade_frequency", labels::trader_frequency(),
                           q(labels::trader_frequency().label_of(form().text("pure_ai_trade_frequency"))), 26),
                nullptr,
                "低频提高入场质量门槛；中频保持当前节奏；高频更积极采纳普通但结构完整的机会；每次分析完必下单要求每次有"
                "效分析给出最佳受保护计划。任何频率都不能绕过数据、交易时段、价格、风险和保护单校验。");

  // The sizing choices are copied into their form keys at once: the budget controls follow them.
  auto live_list = [this, page](const std::string& key, const LabelTable& table, int width) {
    // table is used by reference here and in the lambda below, and fixed_list keeps its address
    // too, so the label tables must outlive the window.
    QComboBox* combo = fixed_list(page, key, table, q(table.label_of(form().text(key))), width);
    // The form takes the value of the label on show right away, so sync_budget_controls works from
    // what the user sees even before the first change.
    form().texts[key] = table.value_of(combo->currentText().toStdString());
    // The new value is stored before the sync, which decides from the sizing and budget modes
    // which of the budget controls are enabled.
    connect(combo, &QComboBox::currentTextChanged, this, [this, key, &table](const QString& label) {
      form().texts[key] = table.value_of(label.toStdString());
      sync_budget_controls();
    });
    return combo;
  };
  add_field_row(grid, row++, "交易员模式仓位方式", live_list("pure_ai_sizing_mode", labels::sizing_mode(), 18));
  add_field_row(grid, row++, "自动仓位预算方式", live_list("pure_ai_auto_budget_mode", labels::budget_mode(), 24),
                nullptr,
                "固定金额和余额百分比直接作为止损风险预算，不受AI置信度或建议风险缩减。AI动态风险保留原算法，在所填百分"
                "比上限内按AI风险建议和仓位评分计算。固定仓位使用填写的数量，自动仓位按预算和止损距离计算数量。");
  // Enabled or greyed out by sync_budget_controls according to the sizing and budget modes; the
  // typed amount stays in the form either way.
  add_field_row(grid, row++, "固定风险金额（账户货币）", text_field(page, "pure_ai_risk_amount", 20));
  // The help's example: a budget of 25 over two layers gives at most 12.5 per layer when the group
  // shares it, but up to 50 in total when each layer has its own.
  add_field_row(grid, row++, "自动预算范围", live_list("pure_ai_risk_scope", labels::budget_scope(), 24), nullptr,
                "整组：同一计划各层共享预算，例如25分两层，每层最多12."
                "5。候选区逐层确认时按最大仓位数预留份额。每笔：各层独立使用预算，例如25分两层，整组最多50。整组仍受余"
                "额50%的硬上限约束。手数向下取整，实际风险可能较低；滑点、跳空和费用可能使最终亏损超过预计值。");
  // Three widgets share this row: the check box in column 1, the label in column 2 and the field
  // in column 3. Only the last call advances row; an earlier increment would split them over two
  // lines.
  grid->addWidget(check_box(page, "pure_ai_multi_position_enabled", QStringLiteral("允许多仓位模式（默认开启）")), row,
                  1);
  grid->addWidget(new QLabel(QStringLiteral("最大仓位数（1-5）："), page), row, 2);
  grid->addWidget(text_field(page, "pure_ai_max_positions", 8), row++, 3);
  // The empty label makes add_field_row skip column 0, so the check box stands alone in the field
  // column with its help icon still in column 3.
  add_field_row(grid, row++, {},
                check_box(page, "pure_ai_rule_protection_enabled", QStringLiteral("开启规则保护（默认开启）")), nullptr,
                "开启时执行盈亏比、结构止损/"
                "止盈距离和候选区等待确认；关闭时直接采用AI计划，但仍保留经纪商硬性价格顺序、报价合法性、账户风险上限和"
                "保护单要求。");
  add_field_row(grid, row++, "固定数量/手数", text_field(page, "pure_ai_fixed_volume", 20), nullptr,
                "MT5时表示手数。纯Qorv交易所模式统一表示基础币数量，例如ETH合约填写0.25就是0.25 "
                "ETH；OKX由软件换算为张数。不满足交易所步长、最小数量或风险上限时不下单，不擅自改量。其他AI交易所模式沿"
                "用交易所原生数量单位。");
  add_field_row(grid, row++, "余额风险比例 / AI风险上限 %", text_field(page, "pure_ai_max_risk_pct", 20), nullptr,
                "余额百分比：按Balance乘填写比例计算预算，不按置信度缩减。AI动态风险：此值为上限，实际风险沿用AI建议与"
                "评分计算。预算范围决定是每笔还是整组。固定手数仍按此比例复核整组风险。允许0.1%-50%。");
  // boxed puts the threshold and the switch for this order type in one cell. Both are registered
  // under their own keys, so they are stored independently and disabling the type keeps the typed
  // threshold.
  add_field_row(grid, row++, "市价入场最低置信度 %",
                boxed(page, {text_field(page, "pure_ai_market_min_confidence", 10),
                             check_box(page, "pure_ai_disable_market", QStringLiteral("关闭市价单"))}),
                nullptr,
                "MARKET入场专用门槛，默认70%"
                "。填多少执行多少，所有周期和AI提供商均不折算。仍需通过方向、结构、风险和止损保护检查。");
  add_field_row(grid, row++, "候选区 / Limit最低置信度 %",
                boxed(page, {text_field(page, "pure_ai_pending_min_confidence", 10),
                             check_box(page, "pure_ai_disable_limit", QStringLiteral("关闭 LIMIT 单"))}),
                nullptr,
                "候选区确认后入场与LIMIT限价挂单使用的门槛，默认50%"
                "。填多少执行多少，所有周期和AI提供商均不折算。候选区确认、价格、结构、止损止盈和风险校验保持原样。");
  // Created ahead of its row because it needs its own tooltip; the row below then moves it into
  // the same box as the STOP threshold and the disable switch.
  QCheckBox* high_vol = check_box(page, "pure_ai_stop_allow_high_volatility", QStringLiteral("高波动时允许"));
  new Tooltip(high_vol,
              QStringLiteral("仅在最新M1已收盘K线的14周期真实波幅处于历史85%以上，且至少为历史中位数的1."
                             "25倍时，临时允许STOP执行。不改变AI候选，不永久取消关闭设置。行情缺失或过期不放行。"));
  add_field_row(grid, row++, "Stop突破挂单最低置信度 %",
                boxed(page, {text_field(page, "pure_ai_stop_min_confidence", 10),
                             check_box(page, "pure_ai_disable_stop", QStringLiteral("关闭 STOP 单")), high_vol}),
                nullptr,
                "STOP入场专用门槛。填多少执行多少，所有周期和AI提供商均不折算。有效突破、结构接受、假突破风险、止损保护"
                "等独立质量检查保持原样。");
  add_field_row(grid, row++, "最低盈亏比（奖励:风险）", text_field(page, "pure_ai_min_reward_risk", 20), nullptr,
                "默认1.0，表示至少1:1。允许0.5-10；交易所会按填写的挂单/市价手续费做保守净盈亏比复核。");
  // Only a starting text: poll_stop_status and refresh_stop_status are called once the widgets
  // exist, the latter also when the venue, the AI mode or one of the two STOP switches changes.
  stop_status_ = note_label(page, QStringLiteral("STOP执行状态：等待行情确认"), "#94a3b8", 610);
  stop_status_->setObjectName(QStringLiteral("stop_status"));
  grid->addWidget(stop_status_, row++, 0, 1, 4);
  // Must come after the STOP row: check() finds boxes by key and returns null for one that has not
  // been created yet.
  for (const char* key : {"pure_ai_disable_stop", "pure_ai_stop_allow_high_volatility"})
    connect(check(key), &QCheckBox::toggled, this, [this] { refresh_stop_status(); });
  grid->addWidget(
      note_label(page, QStringLiteral("马丁AI4恢复概率与浮亏扩展设置在交易员模式不生效；交易员模式AI4只管理单笔持仓。"),
                 "#94a3b8", 610),
      row++, 0, 1, 4);
  grid->addWidget(note_label(page,
                             QStringLiteral("风险提示：自动仓位按止损距离、费用和交易规则计算数量；固定数量仍受风险上限"
                                            "约束。纯Qorv交易所固定数量以基础币计，MT5以手数计；高于20%属于极高风险。"),
                             "#f59e0b", 610),
                  row++, 0, 1, 4);
  grid->setRowStretch(row, 1);
}

// Heading and note share row 0, so the first call uses row and the second row++. The controls here
// need no refresh method; their values reach the form through the common helpers.
void SettingsWindow::build_hybrid_tab(QWidget* page) {
  QGridLayout* grid = settings_grid(page);
  int row = 0;
  grid->addWidget(section_heading(page, QStringLiteral("混合模式：")), row, 0);
  grid->addWidget(
      note_label(page, QStringLiteral("请在主界面模式选择中启动；混合模式会按趋势或震荡策略执行受保护订单。"),
                 "#9fb2ca", 620),
      row++, 1, 1, 3);
  add_field_row(grid, row++, "运行频率",
                fixed_list(page, "hybrid_trade_frequency", labels::hybrid_frequency(),
                           q(labels::hybrid_frequency().label_of(form().text("hybrid_trade_frequency"))), 24),
                nullptr,
                "低频要求最高的信号质量；中频为默认，可较频繁复核；高频更快寻找合法机会；持续开单使用最短的安全间隔。时"
                "间过滤、行情新鲜度、止损和风险预算等硬规则始终有效。");
  // All of these are plain text fields, so numbers stay as typed in the form and nothing is parsed
  // or range-checked while the user edits.
  const std::vector<std::tuple<const char*, const char*, const char*>> rows = {
      {"基础手数/数量", "hybrid_base_volume",
       "每个混合计划的基础数量，默认0.01；最终仍按经纪商最小步长和AI3风险预算校验。"},
      {"每侧最大挂单层数", "hybrid_max_pending_per_side",
       "仅用于混合模式的震荡马丁。双边时多单和空单各自最多该层数；实际数量仍受结构、风险预算和MT5回执约束。"},
      {"状态最短保持（分钟）", "hybrid_regime_min_hold_minutes", "防止趋势和震荡频繁抖动，必须为非负数。"},
      {"转换阶段等待（分钟）", "hybrid_transition_wait_minutes", "趋势/震荡切换时的复核间隔，避免在不确定阶段追单。"},
      {"单计划最大风险 %", "hybrid_max_risk_pct",
       "混合模式单计划最大风险。最终由确定性执行层按最新账户、保证金、止损和订单状态校验，不调用模型AI3。"},
      {"马丁每侧总止损金额", "hybrid_martingale_total_stop_loss",
       "单位为当前MT5账户货币；勾选后仅用于混合模式马丁每个方向的全部持仓，忽略AI给出的止损价格，但仍遵守经纪商最小距离"
       "、账户风险预算和桥接保护。"},
      {"马丁单边止盈", "hybrid_martingale_single_side_profit_target",
       "单位为当前MT5账户货币；混合模式马丁每个方向的全部持仓按同一个集体盈利目标计算TP。不同持仓数量会得到不同价格，但"
       "达到的目标金额一致；AI4仍可在风险升高时临时收紧TP。"},
  };
  for (const auto& [label, key, help] : rows)
    add_field_row(grid, row++, label, text_field(page, key, 20), nullptr, help);
  // These switches carry their own caption, so they go straight into column 1 without a label or
  // help icon.
  grid->addWidget(check_box(page, "hybrid_allow_two_way_martingale", QStringLiteral("震荡时允许双边马丁")), row++, 1);
  grid->addWidget(check_box(page, "hybrid_prefer_breakout_in_trend", QStringLiteral("趋势时优先使用突破单")), row++, 1);
  grid->addWidget(check_box(page, "hybrid_martingale_total_stop_enabled", QStringLiteral("启用混合模式马丁总止损")),
                  row++, 1);
  grid->setRowStretch(row, 1);
}

// With a single setting, the rows are fixed numbers: 0 for heading and note, 1 for the volume and
// 2 for the stretch. A new setting has to move the stretch row down.
void SettingsWindow::build_two_step_tab(QWidget* page) {
  QGridLayout* grid = settings_grid(page);
  grid->addWidget(section_heading(page, QStringLiteral("2step"), "#f97316"), 0, 0);
  grid->addWidget(
      note_label(page, QStringLiteral("Qorv 空仓时选择市价方向，持仓时选择继续持有或平仓。"), "#9fb2ca", 620), 0, 1, 1,
      3);
  // Placed by hand so that the help icon can sit in column 2 beside the field instead of in column
  // 3.
  grid->addWidget(new QLabel(row_label(QStringLiteral("固定手数")), page), 1, 0, Qt::AlignRight);
  grid->addWidget(text_field(page, "two_step_fixed_volume", 20), 1, 1);
  grid->addWidget(
      help_icon(page,
                QStringLiteral(
                    "两步模式每次市价入场使用的固定手数；提交的数量仍须符合该品种的最小手数、最大手数和手数步长。")),
      1, 2);
  grid->setRowStretch(2, 1);
}

}  // namespace brightloom::ui

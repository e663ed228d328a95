/*
 * Pins the shape of MARKET_CONCEPT_LIBRARY, a text made of a heading, an introduction, eight
 * labelled term lists and a closing discipline line. The test first cuts the text into lines, then
 * cuts each section line into terms, and compares labels, term counts and leading terms with a
 * table. The table follows the order of the sections in the text, so moving a section or adding a
 * term means changing both.
 */
#include "brightloom/ai/concept_library.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom {
namespace {

// A final newline adds no empty last line: "a\nb\n" gives "a" and "b". Text after the last newline
// is still kept as a line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// An empty list gives one empty term, and "a, " gives "a" and "", so a stray separator shows up in
// the check for empty terms below.
std::vector<std::string> terms_of(const std::string& list) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = list.find(", ", start);
    terms.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return terms;
}

TEST(ConceptLibraryTest, HeadingIntroductionEightSectionsAndTheDiscipline) {
  ASSERT_TRUE(MARKET_CONCEPT_LIBRARY.starts_with("\n"));
  ASSERT_TRUE(MARKET_CONCEPT_LIBRARY.ends_with("\n"));
  const std::vector<std::string> lines = lines_of(MARKET_CONCEPT_LIBRARY.substr(1));
  // Two opening lines, eight sections and the discipline line make 11; the assertion also guards
  // the fixed indexes used below.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Shared market concept vocabulary.");
  EXPECT_TRUE(lines[1].starts_with("Use only concepts that the supplied data supports.")) << lines[1];
  EXPECT_TRUE(lines[10].starts_with("Interpretation discipline:")) << lines[10];
  EXPECT_NE(lines[10].find("OHLCV"), std::string::npos);

  struct Section {
    std::string label;
    std::size_t terms;
    std::vector<std::string> first;
  };
  const Section sections[] = {
      {"Regime/structure", 50, {"上涨趋势", "下跌趋势", "震荡", "区间", "趋势反转", "趋势延续", "上涨中继", "下跌中继", "V型反转", "倒V反转"}},
      {"Levels/price action", 48, {"支撑位", "阻力位", "动态支撑", "动态阻力", "历史高点", "历史低点", "前高", "前低", "强支撑", "强阻力"}},
      {"Breakout/liquidity/SMC", 39, {"突破", "有效突破", "假突破", "跌破", "假跌破", "突破失败", "假突破回落", "回踩确认", "流动性", "流动性池"}},
      {"Volume/order flow", 46, {"Delta", "Cumulative Delta", "Delta背离", "Delta失衡", "Volume Profile", "POC", "VAH", "VAL", "HVN", "LVN"}},
      {"Volatility/momentum", 31, {"ATR扩张", "ATR收缩", "波动率扩张", "波动率收缩", "Compression", "Expansion", "Range Expansion", "Range Contraction"}},
      {"Auction/Wyckoff/behavior", 32, {"价格发现", "价格平衡", "市场失衡", "Balance", "Imbalance", "均值回归", "Mean Reversion", "价格接受", "价格拒绝"}},
      {"Traps/sentiment/positioning", 20, {"多头陷阱", "空头陷阱", "诱多", "诱空", "止盈盘", "止损盘", "获利回吐", "恐慌抛售"}},
      {"Gaps/divergence/session", 12, {"缺口", "跳空缺口", "衰竭缺口", "Exhaustion Gap", "突破缺口", "持续缺口", "开盘驱动", "尾盘拉升", "尾盘跳水", "价格背离"}},
  };
  // Shared by all sections, so a term listed under two labels fails as well as one repeated within
  // a line.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < 8; ++i) {
    const Section& want = sections[i];
    const std::string prefix = "- " + want.label + ": ";
    const std::string& line = lines[2 + i];
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::vector<std::string> terms = terms_of(line.substr(prefix.size()));
    EXPECT_EQ(terms.size(), want.terms) << want.label;
    EXPECT_EQ(std::vector<std::string>(terms.begin(), terms.begin() + static_cast<long>(want.first.size())),
              want.first)
        << want.label;
    for (const std::string& term : terms) {
      EXPECT_FALSE(term.empty()) << want.label;
      EXPECT_TRUE(seen.insert(term).second) << "repeated term " << term;
    }
  }
}

}  // namespace
}  // namespace brightloom

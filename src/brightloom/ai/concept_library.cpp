/*
 * Stores one block of prompt text in the program image and publishes it as a `string_view` over
 * that storage. Nothing is parsed, assembled or allocated at run time, so all readers share the
 * same characters. An edit to the literal reaches every prompt that appends it, and the view's
 * length follows automatically because it is computed from the array's size.
 */
#include "brightloom/ai/concept_library.h"

namespace brightloom {
namespace {

// Everything between the raw string's parentheses is sent as written. The break after the opening
// parenthesis supplies the leading line feed and the one before the closing delimiter the trailing
// one, so indenting the text or placing a code comment inside it would change the prompt. Quotes
// and parentheses need no escaping; only the closing delimiter ends the literal. Array size counts
// bytes, not characters: in UTF-8 a term such as 震荡 takes six.
constexpr char kLibrary[] = R"TXT(
Shared market concept vocabulary.
Use only concepts that the supplied data supports. Do not output a checklist, force a label, invent order-book or news data that was not supplied, or treat any named pattern as sufficient on its own. Confirm a concept through price progress, follow-through, location, volume and Delta when available, volatility, time and multi-timeframe structure.
- Regime/structure: 上涨趋势, 下跌趋势, 震荡, 区间, 趋势反转, 趋势延续, 上涨中继, 下跌中继, V型反转, 倒V反转, 单边行情, 宽幅震荡, 窄幅震荡, 收敛三角, 扩散形态, 箱体, 高低点抬高, 高低点下移, Higher High (HH), Higher Low (HL), Lower High (LH), Lower Low (LL), 市场结构 (Market Structure), 结构突破 (BOS), 性质转变 (CHoCH), 结构转换 (MSS), 趋势线, 通道, 上升通道, 下降通道, 旗形, 楔形, 头肩顶, 头肩底, 双顶, 双底, 圆弧顶, 圆弧底, 平台整理, 趋势衰竭, 动能衰减, 主升浪, 主跌浪, 回调, 反弹, 修复, 多周期共振, Swing High, Swing Low, Trend Strength
- Levels/price action: 支撑位, 阻力位, 动态支撑, 动态阻力, 历史高点, 历史低点, 前高, 前低, 强支撑, 强阻力, 弱支撑, 弱阻力, 支撑阻力互换 (S/R Flip), 整数关口, 日内高点, 日内低点, 前日高点 (PDH), 前日低点 (PDL), 周高点, 周低点, 开盘价, 收盘价, 关键位, 价格行为 (Price Action), Pin Bar, 吞没形态 (Engulfing), 内包线 (Inside Bar), 外包线 (Outside Bar), 长上影线, 长下影线, 十字星 (Doji), 锤子线, 流星线, 实体收盘, 影线拒绝, 大阳线, 大阴线, 连续阳线, 连续阴线, 测试, 再测试, 多次测试, 供给区 (Supply Zone), 需求区 (Demand Zone), VWAP, 锚定VWAP (Anchored VWAP), 均线支撑, 均线阻力
- Breakout/liquidity/SMC: 突破, 有效突破, 假突破, 跌破, 假跌破, 突破失败, 假突破回落, 回踩确认, 流动性, 流动性池, 流动性扫荡 (Liquidity Sweep), 止损猎杀 (Stop Hunt), 等高点 (Equal Highs), 等低点 (Equal Lows), 买方流动性 (BSL), 卖方流动性 (SSL), 订单块 (Order Block), 突破块 (Breaker Block), 缓解块 (Mitigation Block), 公允价值缺口 (FVG), 失衡区 (Imbalance Zone), 反向FVG (IFVG), 溢价区 (Premium), 折价区 (Discount), 平衡价 (Equilibrium), 位移 (Displacement), 诱导 (Inducement), 吸筹-操纵-派发 (AMD), 杀戮区 (Kill Zone), 最优交易入场 (OTE), 突破回踩 (Breakout-Retest), 区间突破, 通道突破, 盘整突破, 突破加速, 突破回抽, 流动性真空, 流动性目标, 内部流动性
- Volume/order flow: Delta, Cumulative Delta, Delta背离, Delta失衡, Volume Profile, POC, VAH, VAL, HVN, LVN, 成交量, 放量, 缩量, 量价背离, 量价配合, 成交量高潮 (Climax Volume), 主动买盘, 主动卖盘, 买卖失衡, 吸收 (Absorption), 被动挂单, 主动吃单, 努力与结果 (Effort vs Result), 订单流 (Order Flow), 显著订单流区, 大单, 冰山单, 堆积成交, 失衡堆叠 (Stacked Imbalance), 单边成交, 成交密集区, 成交稀疏区, 价值区 (Value Area), 会话成交分布 (Session Profile), 复合成交分布 (Composite Profile), 裸POC (Naked POC), VWAP偏离, 买方枯竭, 卖方枯竭, 被困买盘 (Trapped Buyers), 被困卖盘 (Trapped Sellers), 追价买入, 追价卖出, 流量衰减, 订单流确认, 成交量加权均价
- Volatility/momentum: ATR扩张, ATR收缩, 波动率扩张, 波动率收缩, Compression, Expansion, Range Expansion, Range Contraction, ATR, 真实波幅, 波动率挤压 (Squeeze), 布林带收口, 布林带开口, 动能, 动能背离, 动量加速, 动量衰竭, 超买, 超卖, RSI背离, MACD背离, 均线发散, 均线粘合, 冲高回落, 探底回升, 急涨, 急跌, 尾部加速, 波动聚集, 低波动整理, 高波动释放
- Auction/Wyckoff/behavior: 价格发现, 价格平衡, 市场失衡, Balance, Imbalance, 均值回归, Mean Reversion, 价格接受, 价格拒绝, 双边拍卖 (Two-sided Auction), 初始平衡 (Initial Balance), 开盘区间 (Opening Range), 拍卖失败 (Failed Auction), 过剩 (Excess), 单边拍卖, 吸筹 (Accumulation), 派发 (Distribution), 再吸筹, 再派发, 弹簧 (Spring), 上冲回落 (Upthrust), 震仓 (Shakeout), 抛售高潮 (Selling Climax), 买入高潮 (Buying Climax), 自动反弹 (Automatic Rally), 二次测试 (Secondary Test), 强势信号 (SOS), 弱势信号 (SOW), 最后支撑点 (LPS), 最后供应点 (LPSY), 综合人 (Composite Operator), 聪明钱 (Smart Money)
- Traps/sentiment/positioning: 多头陷阱, 空头陷阱, 诱多, 诱空, 止盈盘, 止损盘, 获利回吐, 恐慌抛售, 逼空 (Short Squeeze), 多杀多 (Long Squeeze), 追涨, 杀跌, 抄底, 摸顶, 踏空, 套牢盘, 解套盘, 拥挤交易 (Crowded Trade), 情绪极端, 仓位出清
- Gaps/divergence/session: 缺口, 跳空缺口, 衰竭缺口, Exhaustion Gap, 突破缺口, 持续缺口, 开盘驱动, 尾盘拉升, 尾盘跳水, 价格背离, 亚盘区间 (Asian Range), 伦敦开盘 (London Open)
Interpretation discipline: every pattern needs a confirmation and an invalidation. Tell a genuine breakout from a failed one, real absorption from false absorption, continuation from reversal, and a mature range from a pause inside a trend. DOM, footprint, time and sales, iceberg orders, open interest, funding, basis, liquidations and options or gamma concepts may be used only when those inputs are actually supplied; otherwise mark them unavailable instead of inferring them from OHLCV bars.
)TXT";

}  // namespace

// Subtracting one leaves out the terminating zero, which would otherwise be sent as a character of
// the prompt. The view owns nothing, but the array has static storage and outlives every reader.
// `constinit` makes the build fail if this ever needs run-time initialisation, which would expose
// initialisers in other source files to an empty view. Readers should rely on the view's size, as
// a `string_view` does not promise a terminator.
constinit const std::string_view MARKET_CONCEPT_LIBRARY{kLibrary, sizeof(kLibrary) - 1};

}  // namespace brightloom

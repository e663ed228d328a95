#include "brightloom/telegram/png_chart.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"

namespace brightloom {

namespace {

std::string big_endian_u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}

}  // namespace

namespace png_chart {
namespace {

const std::map<char, Glyph>& font_table() {
  static const std::map<char, Glyph> FONT = {
      {'0', {{"111", "101", "101", "101", "111"}}}, {'1', {{"010", "110", "010", "010", "111"}}},
      {'2', {{"111", "001", "111", "100", "111"}}}, {'3', {{"111", "001", "111", "001", "111"}}},
      {'4', {{"101", "101", "111", "001", "001"}}}, {'5', {{"111", "100", "111", "001", "111"}}},
      {'6', {{"111", "100", "111", "101", "111"}}}, {'7', {{"111", "001", "001", "001", "001"}}},
      {'8', {{"111", "101", "111", "101", "111"}}}, {'9', {{"111", "101", "111", "001", "111"}}},
      {'.', {{"000", "000", "000", "000", "010"}}}, {'-', {{"000", "000", "111", "000", "000"}}},
      {':', {{"000", "010", "000", "010", "000"}}}, {' ', {{"000", "000", "000", "000", "000"}}},
  };
  return FONT;
}

}  // namespace

const Glyph& glyph(char character) {
  const auto& table = font_table();
  auto found = table.find(character);
  return found != table.end() ? found->second : table.at(' ');
}

std::string _chunk(std::string_view type, std::string_view data) {
  std::string out = big_endian_u32(static_cast<std::uint32_t>(data.size()));
  out.reserve(12 + data.size());
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  out += big_endian_u32(static_cast<std::uint32_t>(crc));
  return out;
}

}  // namespace png_chart

namespace {

struct Rgb {
  unsigned char r, g, b;
};
constexpr Rgb kAxis{80, 90, 105};
constexpr Rgb kGrid{235, 238, 242};
constexpr Rgb kBalance{37, 99, 235};
constexpr Rgb kEquity{220, 38, 38};
constexpr Rgb kText{55, 65, 81};

// Far enough off any canvas that nothing draws, yet a line towards it stays a bounded loop.
constexpr double kPixelLimit = 1'000'000.0;

int to_pixel(double value) {
  if (!std::isfinite(value)) return static_cast<int>(-kPixelLimit);
  double rounded = loose::round_half_even(value);
  return static_cast<int>(std::clamp(rounded, -kPixelLimit, kPixelLimit));
}

class Canvas {
 public:
  Canvas(int width, int height)
      : width_(width), height_(height),
        rows_(static_cast<size_t>(height), std::string(static_cast<size_t>(width) * 3, '\xFF')) {}

  int width() const { return width_; }

  void pixel(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    char* cell = rows_[static_cast<size_t>(y)].data() + static_cast<size_t>(x) * 3;
    cell[0] = static_cast<char>(colour.r);
    cell[1] = static_cast<char>(colour.g);
    cell[2] = static_cast<char>(colour.b);
  }

  void dot(int x, int y, Rgb colour, int radius = 1) {
    for (int row = y - radius; row <= y + radius; ++row)
      for (int column = x - radius; column <= x + radius; ++column) pixel(column, row, colour);
  }

  void line(int x0, int y0, int x1, int y1, Rgb colour) {
    int steps = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
    for (int i = 0; i <= steps; ++i) {
      double x = x0 + static_cast<double>(x1 - x0) * i / steps;
      double y = y0 + static_cast<double>(y1 - y0) * i / steps;
      dot(to_pixel(x), to_pixel(y), colour);
    }
  }

  void text(int x, int y, std::string_view text, int scale = 2) {
    int cursor = x;
    for (char character : text) {
      const auto& shape = png_chart::glyph(character);
      for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 3; ++gx) {
          if (shape.rows[gy][gx] != '1') continue;
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
              pixel(cursor + gx * scale + dx, y + gy * scale + dy, kText);
        }
      cursor += 4 * scale;
    }
  }

  // Every row behind its filter byte 0, as the IDAT stream takes it.
  std::string raw_rows() const {
    std::string raw;
    raw.reserve(static_cast<size_t>(height_) * (1 + static_cast<size_t>(width_) * 3));
    for (const auto& row : rows_) {
      raw.push_back('\0');
      raw.append(row);
    }
    return raw;
  }

 private:
  int width_;
  int height_;
  std::vector<std::string> rows_;
};

std::string hour_minute(const ChartPoint& point) {
  auto local = std::chrono::floor<std::chrono::minutes>(point.time + point.utc_offset);
  auto minutes_of_day = local - std::chrono::floor<std::chrono::days>(local);
  auto count = minutes_of_day.count();
  return fmt::format("{:02d}:{:02d}", count / 60, count % 60);
}

std::string encode_png(const Canvas& canvas, int width, int height) {
  std::string ihdr = big_endian_u32(static_cast<std::uint32_t>(width)) +
                     big_endian_u32(static_cast<std::uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, true colour, deflate, filter 0, no interlace

  std::string raw = canvas.raw_rows();
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  int status = compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                         reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  if (status != Z_OK) throw RuntimeError(fmt::format("PNG compression failed: zlib status {}", status));
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += png_chart::_chunk("IHDR", ihdr);
  png += png_chart::_chunk("IDAT", packed);
  png += png_chart::_chunk("IEND", "");
  return png;
}

}  // namespace

std::filesystem::path render_curve_png(const std::vector<ChartPoint>& points,
                                       const std::filesystem::path& output, int width, int height) {
  // A PNG cannot hold an empty image; a zero size would only write a file no viewer opens.
  if (width < 1 || height < 1)
    throw ValueError(fmt::format("curve picture size must be positive, got {}x{}", width, height));

  // A sample that is not a finite number has no place on the scale; it would only drag the
  // scale and the lines to nowhere.
  std::vector<ChartPoint> drawn;
  drawn.reserve(points.size());
  for (const auto& point : points)
    if (std::isfinite(point.balance) && std::isfinite(point.equity)) drawn.push_back(point);

  Canvas canvas(width, height);
  const int left = 95;
  const int top = 20;
  const int right = width - 20;
  const int bottom = height - 55;

  canvas.line(left, top, left, bottom, kAxis);
  canvas.line(left, bottom, right, bottom, kAxis);

  double low = 0.0;
  double high = 1.0;
  if (!drawn.empty()) {
    low = std::min(drawn.front().balance, drawn.front().equity);
    high = std::max(drawn.front().balance, drawn.front().equity);
    for (const auto& point : drawn) {
      low = std::min({low, point.balance, point.equity});
      high = std::max({high, point.balance, point.equity});
    }
  }
  const double span = std::max(high - low, 1.0);
  auto value_y = [&](double value) {
    return to_pixel(bottom - (value - low) / span * (bottom - top));
  };

  for (int i = 0; i <= 4; ++i) {
    int y = to_pixel(top + static_cast<double>(bottom - top) * i / 4);
    canvas.line(left, y, right, y, kGrid);
    double value = low + span * (4 - i) / 4;
    canvas.text(5, y - 5, fmt::format("{:.2f}", loose::round_half_even(value, 2)));
    canvas.line(left - 5, y, left, y, kAxis);
  }

  const size_t n = drawn.size();
  if (n >= 2) {
    auto point_x = [&](size_t k) {
      return to_pixel(left + static_cast<double>(right - left) * static_cast<double>(k) /
                                 static_cast<double>(n - 1));
    };
    int previous_x = point_x(0);
    int previous_balance = value_y(drawn[0].balance);
    int previous_equity = value_y(drawn[0].equity);
    for (size_t k = 1; k < n; ++k) {
      int x = point_x(k);
      int balance_y = value_y(drawn[k].balance);
      int equity_y = value_y(drawn[k].equity);
      canvas.line(previous_x, previous_balance, x, balance_y, kBalance);
      canvas.line(previous_x, previous_equity, x, equity_y, kEquity);
      previous_x = x;
      previous_balance = balance_y;
      previous_equity = equity_y;
    }

    for (int j = 0; j <= 4; ++j) {
      auto index = static_cast<size_t>(loose::round_half_even(static_cast<double>(n - 1) * j / 4));
      int x = point_x(index);
      canvas.line(x, bottom, x, bottom + 5, kAxis);
      std::string label = hour_minute(drawn[index]);
      int length = static_cast<int>(label.size());
      int label_x = std::max(0, std::min(width - 8 * length, x - 4 * length));
      canvas.text(label_x, bottom + 12, label);
    }
  }

  write_file_atomic(output, encode_png(canvas, width, height));
  return output;
}

}  // namespace brightloom

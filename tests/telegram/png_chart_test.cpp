/*
 * Renders charts to temporary PNG files, decodes them again without the renderer's help and checks
 * single pixels and labels. DecodedPng parses the chunks and inflates the image; at(), count() and
 * text() then sample it. The expected positions come from the default 1000x520 canvas, whose plot
 * box spans columns 95 to 980 and rows 20 to 465. A value maps linearly to a row, and positions
 * halfway between two pixels go to the even one.
 */
#include "brightloom/telegram/png_chart.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using Rgb = std::array<int, 3>;
const Rgb kWhite{255, 255, 255};
const Rgb kAxis{80, 90, 105};
const Rgb kGrid{235, 238, 242};
const Rgb kBalance{37, 99, 235};
const Rgb kEquity{220, 38, 38};
const Rgb kText{55, 65, 81};

// Reads a big-endian number, as PNG stores them: 00 00 03 E8 gives 3 * 256 + 232 = 1000. The
// unsigned cast stops bytes above 7F from being sign-extended.
std::uint32_t be32(const std::string& bytes, size_t at) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct Chunk {
  std::string type;
  std::string data;
};

// An independent reader of the file: chunk layout and CRCs checked, IDAT inflated, filter bytes
// checked, pixels kept for sampling.
struct DecodedPng {
  std::vector<Chunk> chunks;
  int width = 0;
  int height = 0;
  std::string pixels;

  explicit DecodedPng(const std::filesystem::path& path) {
    std::string file = read_text_file(path);
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    size_t at = 8;
    while (at < file.size()) {
      // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
      if (at + 12 > file.size()) {
        ADD_FAILURE() << "truncated chunk at " << at;
        return;
      }
      std::uint32_t length = be32(file, at);
      Chunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
      uLong crc = crc32(0L, Z_NULL, 0);
      std::string covered = chunk.type + chunk.data;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size()));
      EXPECT_EQ(be32(file, at + 8 + length), static_cast<std::uint32_t>(crc)) << chunk.type;
      chunks.push_back(chunk);
      at += 12 + length;
    }
    // With another chunk count the size stays 0 and no pixels are kept, so the sampling methods
    // must not be called.
    if (chunks.size() != 3) return;
    const std::string& ihdr = chunks[0].data;
    width = static_cast<int>(be32(ihdr, 0));
    height = static_cast<int>(be32(ihdr, 4));
    // A row is one filter byte plus three bytes per pixel: 520 * 3001 = 1,560,520 bytes at the
    // default size. The spare byte at the end lets an image that is one byte too long show up in
    // the size check.
    std::string raw(static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 3) + 1, '\0');
    uLongf raw_size = raw.size();
    const std::string& idat = chunks[1].data;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
              Z_OK);
    raw.resize(raw_size);
    EXPECT_EQ(raw.size(), static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * 3));
    // EXPECT_EQ doesn't stop the constructor, so the loop checks the size itself before reading
    // rows.
    for (int row = 0; row < height && raw.size() >= static_cast<size_t>(height) * (1 + width * 3); ++row) {
      size_t start = static_cast<size_t>(row) * (1 + static_cast<size_t>(width) * 3);
      EXPECT_EQ(raw[start], '\0') << "filter byte of row " << row;
      pixels.append(raw, start + 1, static_cast<size_t>(width) * 3);
    }
  }

  Rgb at(int x, int y) const {
    // No bounds check: the caller keeps to 0..width-1 and 0..height-1. Pixel (2, 1) of a 1000-wide
    // image starts at (1000 + 2) * 3 = 3006.
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
  }

  int count(Rgb colour, int x0, int y0, int x1, int y1) const {
    int found = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) found += at(x, y) == colour;
    return found;
  }

  // Reads `length` characters of scale-2 text whose top-left corner is (x, y).
  std::string text(int x, int y, size_t length) const {
    // Keys hold the 3x5 cells row by row, top first; 010 110 010 010 111 is the 1.
    static const std::map<std::string, char> glyphs = {
        {"111101101101111", '0'}, {"010110010010111", '1'}, {"111001111100111", '2'},
        {"111001111001111", '3'}, {"101101111001001", '4'}, {"111100111001111", '5'},
        {"111100111101111", '6'}, {"111001001001001", '7'}, {"111101111101111", '8'},
        {"111101111001111", '9'}, {"000000000000010", '.'}, {"000000111000000", '-'},
        {"000010000010000", ':'}, {"000000000000000", ' '},
    };
    std::string out;
    for (size_t c = 0; c < length; ++c) {
      std::string cells;
      for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 3; ++gx) {
          int px = x + static_cast<int>(c) * 8 + gx * 2;
          int py = y + gy * 2;
          bool lit = at(px, py) == kText;
          // A lit cell is a full 2x2 block, an unlit one holds no text pixel at all.
          EXPECT_EQ(count(kText, px, py, px + 1, py + 1), lit ? 4 : 0) << "cell at " << px << "," << py;
          cells += lit ? '1' : '0';
        }
      auto found = glyphs.find(cells);
      out += found != glyphs.end() ? found->second : '?';
    }
    return out;
  }
};

ChartPoint point(int hour, int minute, double balance, double equity) {
  return ChartPoint{from_beijing(2026, 3, 2, hour, minute), balance, equity};
}

std::vector<std::string> grid_labels(const DecodedPng& png, size_t length) {
  std::vector<std::string> labels;
  // Quarter steps of the 445-row box are 111.25: 131.25, 242.5 and 353.75 go to 131, 242 and 354.
  // Labels are 10 rows high and start 5 above their line.
  for (int y : {20, 131, 242, 354, 465}) labels.push_back(png.text(5, y - 5, length));
  return labels;
}

TEST(PngChartTest, FileIsAValidEightBitRgbPngWithOneIdat) {
  testing::TempDir dir;
  auto output = dir / "nested/folder/telegram_curve.png";
  EXPECT_EQ(render_curve_png({point(9, 0, 100, 101), point(10, 0, 102, 99)}, output), output);

  DecodedPng png(output);
  ASSERT_EQ(png.chunks.size(), 3u);
  EXPECT_EQ(png.chunks[0].type, "IHDR");
  EXPECT_EQ(png.chunks[1].type, "IDAT");
  EXPECT_EQ(png.chunks[2].type, "IEND");
  // After width and height: bit depth 8, colour type 2 (RGB), then zeros for compression, filter
  // and interlace.
  EXPECT_EQ(png.chunks[0].data.substr(8), std::string("\x08\x02\x00\x00\x00", 5));
  EXPECT_EQ(png.width, 1000);
  EXPECT_EQ(png.height, 520);
  EXPECT_TRUE(png.chunks[2].data.empty());
  // A zlib stream at the default level 6 announces itself with 78 9C.
  EXPECT_EQ(png.chunks[1].data.substr(0, 2), std::string("\x78\x9C", 2));

  render_curve_png({}, dir / "small.png", 320, 200);
  DecodedPng small(dir / "small.png");
  EXPECT_EQ(small.width, 320);
  EXPECT_EQ(small.height, 200);
}

TEST(PngChartTest, EmptyAndOnePointCurvesDrawOnlyTheFrame) {
  testing::TempDir dir;
  // A range narrower than 1 is widened upwards: no points give 0 to 1, and 99.5 to 100 becomes
  // 99.50 to 100.50. The trailing blanks pad labels to the six characters that are read.
  const std::vector<std::tuple<std::vector<ChartPoint>, std::vector<std::string>>> cases = {
      {{}, {"1.00", "0.75", "0.50", "0.25", "0.00"}},
      {{point(9, 0, 100, 99.5)}, {"100.50", "100.25", "100.00", "99.75 ", "99.50 "}},
  };
  for (const auto& [points, labels] : cases) {
    SCOPED_TRACE(labels.front());
    render_curve_png(points, dir / "curve.png");
    DecodedPng png(dir / "curve.png");
    EXPECT_EQ(grid_labels(png, labels.front().size()), labels);
    EXPECT_EQ(png.at(95, 300), kAxis);  // left axis
    EXPECT_EQ(png.at(500, 465), kGrid);  // the bottom grid line lies over the axis
    EXPECT_EQ(png.at(500, 131), kGrid);
    EXPECT_EQ(png.at(92, 131), kAxis);  // value tick mark
    EXPECT_EQ(png.at(500, 200), kWhite);
    EXPECT_EQ(png.count(kBalance, 0, 0, 999, 519) + png.count(kEquity, 0, 0, 999, 519), 0);
    // No time ticks and no time labels below the plot box (the lowest value label reaches row 469).
    EXPECT_EQ(png.count(kWhite, 60, 467, 999, 519), 940 * 53);
    EXPECT_EQ(png.count(kWhite, 0, 470, 999, 519), 1000 * 50);
  }
}

TEST(PngChartTest, ValueLabelsFollowTheScale) {
  testing::TempDir dir;
  // Balance and equity share one scale: in the last case -10 comes from a balance and -50 from an
  // equity. The flat case is widened to 100 to 101.
  const std::vector<std::tuple<std::vector<ChartPoint>, std::vector<std::string>>> cases = {
      {{point(9, 0, 100, 100), point(10, 0, 100, 100)},
       {"101.00", "100.75", "100.50", "100.25", "100.00"}},
      {{point(9, 0, 200, 250), point(10, 0, 300, 250)},
       {"300.00", "275.00", "250.00", "225.00", "200.00"}},
      {{point(9, 0, -10, -50), point(10, 0, -30, -20)},
       {"-10.00", "-20.00", "-30.00", "-40.00", "-50.00"}},
  };
  for (const auto& [points, labels] : cases) {
    SCOPED_TRACE(labels.front());
    render_curve_png(points, dir / "curve.png");
    EXPECT_EQ(grid_labels(DecodedPng(dir / "curve.png"), 6), labels);
  }
}

TEST(PngChartTest, CurvesAreThreePixelLinesWithEquityOverBalance) {
  testing::TempDir dir;
  render_curve_png({point(9, 0, 100, 100), point(10, 0, 100, 100)}, dir / "flat.png");
  DecodedPng flat(dir / "flat.png");
  // Both lines lie on the bottom grid line, the equity line drawn last.
  for (int y : {464, 465, 466}) EXPECT_EQ(flat.at(500, y), kEquity) << y;
  EXPECT_EQ(flat.at(500, 463), kWhite);
  EXPECT_EQ(flat.at(500, 467), kWhite);
  EXPECT_EQ(flat.count(kBalance, 0, 0, 999, 519), 0);

  render_curve_png({point(9, 0, 200, 250), point(10, 0, 300, 250)}, dir / "rise.png");
  DecodedPng rise(dir / "rise.png");
  // Equity at 250 sits at 242.5, which goes to the even row 242.
  for (int y : {241, 242, 243}) EXPECT_EQ(rise.at(300, y), kEquity) << y;
  EXPECT_EQ(rise.at(300, 244), kWhite);
  EXPECT_EQ(rise.at(300, 240), kWhite);
  // Balance runs from (95, 465) to (980, 20): x 195 lies at 414.72, row 415.
  EXPECT_EQ(rise.at(195, 415), kBalance);
  EXPECT_EQ(rise.at(195, 411), kWhite);
  EXPECT_EQ(rise.at(195, 418), kWhite);
  // Three columns in, the line has risen 3 * 445 / 885 = 1.51 rows, to 463.49.
  EXPECT_EQ(rise.at(98, 463), kBalance);
  EXPECT_EQ(rise.at(980, 20), kBalance);
}

TEST(PngChartTest, TimeTicksUseEvenRoundedIndicesAndLocalHoursAndMinutes) {
  testing::TempDir dir;
  // Two points: ticks on points 0, 0, 0, 1, 1, labels kept within the canvas.
  render_curve_png({point(8, 30, 100, 100), point(17, 45, 100, 100)}, dir / "two.png");
  DecodedPng two(dir / "two.png");
  // Repeated indices draw on the same column, leaving two ticks of three pixels each.
  EXPECT_EQ(two.count(kAxis, 0, 469, 999, 469), 6);
  EXPECT_EQ(two.at(95, 469), kAxis);
  EXPECT_EQ(two.at(980, 469), kAxis);
  // Five characters take 40 columns, so a label centred on a tick starts 20 to its left: 95 - 20 =
  // 75, and 980 - 20 = 960.
  EXPECT_EQ(two.text(75, 477, 5), "08:30");
  EXPECT_EQ(two.text(960, 477, 5), "17:45");

  // Seven points: indices 0, 1.5, 3, 4.5, 6 go to 0, 2, 3, 4, 6.
  std::vector<ChartPoint> seven;
  // Minutes equal the index, so the label shows which sample was taken.
  for (int k = 0; k < 7; ++k) seven.push_back(point(10 + k, k, 100 + k, 100));
  render_curve_png(seven, dir / "seven.png");
  DecodedPng png(dir / "seven.png");
  for (int x : {95, 390, 538, 685, 980}) EXPECT_EQ(png.at(x, 469), kAxis) << x;
  // Samples 5 and 1 lie at 832.5 and 242.5, rounded to 832 and 242; neither index was chosen, so
  // no tick stands there.
  EXPECT_EQ(png.at(832, 469), kWhite);
  EXPECT_EQ(png.at(242, 469), kWhite);
  EXPECT_EQ(png.text(685 - 20, 477, 5), "14:04");

  // The label is read in the sample's own zone.
  ChartPoint utc = point(8, 30, 100, 100);
  utc.utc_offset = std::chrono::seconds(0);
  ChartPoint later = point(9, 0, 100, 100);
  // Only the zone changes, not the instant: 09:00 in Beijing is 01:00 UTC, which is 20:00 of the
  // day before at -5 hours.
  later.utc_offset = std::chrono::hours(-5);
  render_curve_png({utc, later}, dir / "zones.png");
  DecodedPng zones(dir / "zones.png");
  EXPECT_EQ(zones.text(75, 477, 5), "00:30");
  EXPECT_EQ(zones.text(960, 477, 5), "20:00");
}

TEST(PngChartTest, SamplesThatAreNotNumbersAreLeftOut) {
  testing::TempDir dir;
  // Only the balance of the middle sample is NaN. The other two set the 200 to 300 scale, and the
  // last still reaches the top right corner.
  render_curve_png({point(9, 0, 200, 200), point(9, 30, std::nan(""), 250),
                    point(10, 0, 300, 300)},
                   dir / "curve.png");
  DecodedPng png(dir / "curve.png");
  EXPECT_EQ(grid_labels(png, 6), (std::vector<std::string>{"300.00", "275.00", "250.00", "225.00", "200.00"}));
  EXPECT_EQ(png.text(960, 477, 5), "10:00");
  EXPECT_EQ(png.at(980, 20), kEquity);
}

TEST(PngChartTest, WriteFailureAndBadSizesThrow) {
  testing::TempDir dir;
  // A plain file where the path needs a folder makes the write fail.
  write_file_atomic(dir / "blocker", "x");
  EXPECT_THROW(render_curve_png({}, dir / "blocker/curve.png"), OSError);
  EXPECT_THROW(render_curve_png({}, dir / "zero.png", 0, 520), ValueError);
  // A rejected size must leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "zero.png"));
}

}  // namespace
}  // namespace brightloom

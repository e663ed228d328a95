#pragma once
// The account curve as a small PNG picture for the Telegram curve photo, drawn without an imaging
// library: white canvas, plot box with five grid lines and value labels, balance in blue, equity in
// red and five time ticks labelled "%H:%M". Stateless; safe to call from any thread.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/trading_clock.h"

namespace brightloom {

// One sample the picture draws; a curve store's points map onto it one to one.
struct ChartPoint {
  Moment time;
  double balance = 0.0;
  double equity = 0.0;
  // The zone the time label is read in: the sample's own, Beijing for every curve file.
  std::chrono::seconds utc_offset = BEIJING.offset;
};

// Draws `points` in list order into a width x height 8-bit RGB PNG at `output`, creating its parent
// folders, and returns `output`. Throws the OSError kind of the cause when the file cannot be written.
std::filesystem::path render_curve_png(const std::vector<ChartPoint>& points,
                                       const std::filesystem::path& output, int width = 1000,
                                       int height = 520);

namespace png_chart {

// The 3x5 bitmap glyph of a character from the font table `FONT`, rows top to bottom, '1' a lit
// cell; a character outside the font gives the blank space glyph.
struct Glyph {
  const char* rows[5];
};
const Glyph& glyph(char character);

// One PNG chunk: big-endian length, type, data and the CRC-32 of type and data.
std::string _chunk(std::string_view type, std::string_view data);

}  // namespace png_chart

}  // namespace brightloom

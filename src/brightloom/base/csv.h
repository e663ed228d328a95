#pragma once
// RFC 4180 comma-separated text: the one reader and writer of CSV files in the system.
//
// Reading is lenient the way spreadsheet exports need: CR LF and LF alone both end a record, a
// leading byte-order mark is skipped, undecodable bytes become U+FFFD, a quote inside an unquoted
// field is kept as text, and a quoted field left open at the end of the text ends there.
// A blank line reads as a record without fields. Pure functions, safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brightloom::csv {

using Record = std::vector<std::string>;

std::vector<Record> parse(std::string_view text);
// The whole file read with parse; throws OSError when it cannot be read.
std::vector<Record> read_file(const std::filesystem::path& path);

// One record ending in CR LF. A field holding a comma, a double quote, CR or LF is quoted with
// inner quotes doubled; a record of one empty field is written as "" so it does not read as blank.
std::string format_record(const Record& record);

}  // namespace brightloom::csv

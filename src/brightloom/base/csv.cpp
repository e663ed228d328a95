/*
 * Reads CSV text into records and writes single records back. The parser walks the bytes once,
 * with flags for an open quoted section and for a record already begun, and two small helpers
 * close fields and records. Reading a file loads it whole and hands it to the same parser.
 */
#include "brightloom/base/csv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom::csv {

std::vector<Record> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Record> records;
  Record record;
  std::string field;
  bool in_field = false;  // something of the current record has been read
  bool quoted = false;    // inside an open quoted section
  // Delimiters are ASCII, so checking UTF-8 field by field equals checking the whole text.
  auto take_field = [&] {
    const bool ascii = std::all_of(field.begin(), field.end(), [](char c) { return (c & 0x80) == 0; });
    record.push_back(ascii ? std::move(field) : valid_utf8(field));
    // The string may have been moved from, which leaves its content unspecified, so it is cleared
    // before reuse.
    field.clear();
  };
  auto end_record = [&] {
    // A comma sets in_field again, so "a," ends as two fields, the second empty. A blank line
    // leaves it false and yields a record without fields.
    if (in_field) take_field();
    records.push_back(std::move(record));
    record.clear();
    field.clear();
    in_field = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == ',') {
      take_field();
      in_field = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
    } else if (c == '"' && field.empty()) {
      quoted = true;
      in_field = true;
    } else {
      field += c;
      in_field = true;
    }
  }
  // Stores a last record that has no line end. After a final line break both tests are false, so
  // no extra blank record appears.
  if (in_field || !record.empty()) end_record();
  return records;
}

std::vector<Record> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the line ends as stored, leaving their handling to parse.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot open " + path.string() + ": " + std::strerror(errno), errno);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw OSError("cannot read " + path.string());
  return parse(bytes.str());
}

std::string format_record(const Record& record) {
  std::string out;
  if (record.size() == 1 && record[0].empty()) return "\"\"\r\n";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i) out += ',';
    const std::string& field = record[i];
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

}  // namespace brightloom::csv

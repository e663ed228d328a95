/*
 * Checks that CSV text splits into the expected records and that formatted records parse back to
 * the same fields. Parsing takes both CRLF and LF line ends, while formatting ends a record with
 * CRLF. A missing file is an error, not an empty list.
 */
#include "brightloom/base/csv.h"

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using csv::Record;

TEST(Csv, ParsesQuotingLineEndsAndBom) {
  struct Case {
    const char* text;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"\xEF\xBB\xBFtime,x\n", {{"time", "x"}}},
      {"\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\"\n", {{"a,b", "say \"hi\"", "two\r\nlines"}}},
      {"a,,\n", {{"a", "", ""}}},
      {"a\n\nb\n", {{"a"}, {}, {"b"}}},
      {"x\"y,z\n", {{"x\"y", "z"}}},       // a quote inside an unquoted field is text
      {"\"open,end", {{"open,end"}}},      // an unterminated quote ends with the text
      {"\"\"\n", {{""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(csv::parse(c.text), c.records) << c.text;
  // Undecodable bytes are replaced, not dropped.
  EXPECT_EQ(csv::parse("a\xFF,b\n"), (std::vector<Record>{{"a\xEF\xBF\xBD", "b"}}));
}

TEST(Csv, FormatsRecordsThatReadBack) {
  EXPECT_EQ(csv::format_record({"a", "b c", ""}), "a,b c,\r\n");
  EXPECT_EQ(csv::format_record({"a,b", "q\"q", "l\nf"}), "\"a,b\",\"q\"\"q\",\"l\nf\"\r\n");
  // A lone empty field needs its quotes: a bare line end would read back as a record with no
  // fields, as the blank line in "a\n\nb\n" does.
  EXPECT_EQ(csv::format_record({""}), "\"\"\r\n");
  // Two empty fields need no quotes, since the comma between them already marks the record.
  const std::vector<Record> records = {{"x", "1,5", "\"", "需要MT5成交/余额流水回执归因"}, {""}, {"", ""}};
  std::string text;
  for (const Record& r : records) text += csv::format_record(r);
  EXPECT_EQ(csv::parse(text), records);
}

TEST(Csv, ReadFileFailsOnMissingFile) {
  testing::TempDir dir;
  testing::write_file(dir / "a.csv", "h\r\n1\r\n");
  EXPECT_EQ(csv::read_file(dir / "a.csv"), (std::vector<Record>{{"h"}, {"1"}}));
  EXPECT_THROW(csv::read_file(dir / "missing.csv"), OSError);
}

}  // namespace
}  // namespace brightloom

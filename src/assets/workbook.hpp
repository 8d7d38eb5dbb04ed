// Workbook text: the sheets of an xls/xla, xlsx/xlsm/xlam, xlsb or ods file as the plain
// text the file viewer and the phone preview show. A workbook's parts stream into sparse
// cells per sheet, held to a budget from the file's size, and its text to the text file
// cap; nothing is kept between calls and any thread may call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assets/deadline.hpp"
#include "core/result.hpp"

namespace varnel::assets {

enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

struct CellDateTime {
  double serial = 0;
};
struct CellDuration {
  double value = 0;
};
struct CellDateTimeIso {
  std::string text;
};
struct CellDurationIso {
  std::string text;
};

// One cell's value as the file stores it (a formula's cached result).
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string, bool, CellDateTime, CellDuration,
                               CellDateTimeIso, CellDurationIso, CellError>;

struct Cell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  CellValue value;
};

// A sheet's used cells in any order; the range runs from the first to the last used row
// and column.
struct Sheet {
  std::string name;
  std::vector<Cell> cells;
};

// A sheet the reader found but could not read is absent (skipped by the text).
struct Workbook {
  std::vector<std::string> sheet_names;
  std::vector<std::optional<Sheet>> sheets;  // parallel to sheet_names
  bool cut = false;                          // cells were left out to protect memory; the text says so
};

enum class CellStyle {
  viewer,   // parse_excel's forms ("Empty", "DateTime(45292.0)", …)
  preview,  // the phone's: empty cells as empty text
};

std::string render_cell_text(const CellValue& v, CellStyle style = CellStyle::viewer);
// "Sheet: {name}\n", the rows joined by " | ", then "\n---\n", for each readable sheet;
// held to the text file cap, with the note when it was cut.
std::string workbook_text(const Workbook& wb, CellStyle style = CellStyle::viewer);

// Opens by the extension as written (xls/xla, xlsx/xlsm/xlam, xlsb, ods), else tries the
// four formats in turn ("Cannot detect file format" when none opens).
Result<Workbook> open_workbook(const std::string& path, Deadline deadline = kNoDeadline);
// Past the deadline the readers stop as at their memory limit (the workbook is cut).
Result<std::string> workbook_file_text(const std::string& path, CellStyle style = CellStyle::viewer,
                                       Deadline deadline = kNoDeadline);

// The readers, one per format; each fails with its own text.
Result<Workbook> read_xls(const std::string& path);
Result<Workbook> read_xlsx(const std::string& path, Deadline deadline = kNoDeadline);
Result<Workbook> read_xlsb(const std::string& path, Deadline deadline = kNoDeadline);
Result<Workbook> read_ods(const std::string& path, Deadline deadline = kNoDeadline);

// Number forms of the texts: the shortest round-trip digits, positional (3, 0.1, 1e21 in
// full) and Rust's debug form (45123.0, 1e16, 1.5e-5, NaN).
std::string plain_number(double v);
std::string tagged_number(double v);
std::string quoted_text(std::string_view text);

// Serial day of a date (1900 system, with its 29 February 1900) and time of day.
double date_serial(int year, int month, int day, int hour = 0, int minute = 0, double second = 0);

}  // namespace varnel::assets

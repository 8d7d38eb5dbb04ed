// The BIFF12 records of binary OOXML workbooks (xlsb): a record reader over one part's
// bytes and the readers of the parts the text needs (workbook sheet list, shared strings,
// styles, sheet cells). Pure functions over byte strings; any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/workbook.hpp"
#include "assets/workbook_formats.hpp"
#include "core/result.hpp"

namespace varnel::assets::xlsb {

struct Record {
  std::uint32_t type = 0;
  std::string_view data;
};

// Reads records in turn; a record cut short ends the stream with an error.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : rest_(bytes) {}
  // nullopt at the end; an error for a truncated header or body.
  Result<std::optional<Record>> next();

 private:
  std::string_view rest_;
};

// The records of a part as it streams: each whole record is handed on as soon as its
// bytes are in; one longer than any a workbook writes counts as damage.
class RecordStream {
 public:
  static constexpr std::uint32_t kMaxRecord = 16u << 20;
  // `on` returns false to stop; the rest is then ignored.
  Status feed(std::string_view bytes, const std::function<bool(const Record&)>& on);
  // Fails when the part ended inside a record.
  Status finish() const;

 private:
  std::string buf_;
  bool stopped_ = false;
};

// A sheet's cells, record by record, with the cells held to `budget` when one is given.
class SheetRecords {
 public:
  SheetRecords(const std::vector<std::string>& sst, bool sst_cut, const CellStyles& styles, CellBudget* budget)
      : sst_(sst), sst_cut_(sst_cut), styles_(styles), budget_(budget) {}
  // False once the sheet is unreadable (`failed`) or the budget ran out (`cut`).
  bool on(const Record& rec);
  std::vector<Cell> cells;
  bool failed = false, cut = false;

 private:
  const std::vector<std::string>& sst_;
  bool sst_cut_;
  const CellStyles& styles_;
  CellBudget* budget_;
  std::uint32_t row_ = 0;
};

// The shared strings, record by record, held to the budget.
class SharedStringRecords {
 public:
  explicit SharedStringRecords(CellBudget* budget) : budget_(budget) {}
  bool on(const Record& rec);
  std::vector<std::string> strings;
  bool failed = false, cut = false;

 private:
  CellBudget* budget_;
};

struct SheetEntry {
  std::string name;
  std::string rel_id;
};

Result<std::vector<SheetEntry>> read_workbook_part(std::string_view bytes);
Result<std::vector<std::string>> read_shared_strings(std::string_view bytes);
Result<CellStyles> read_styles(std::string_view bytes);
// nullopt when the part is damaged or refers to a string it does not have.
std::optional<std::vector<Cell>> read_sheet_cells(std::string_view bytes, const std::vector<std::string>& sst,
                                                  const CellStyles& styles);

// The 30-bit RK number form of BIFF.
double rk_number(std::uint32_t rk);

}  // namespace varnel::assets::xlsb

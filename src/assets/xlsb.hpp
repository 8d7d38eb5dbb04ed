// The BIFF12 records of binary OOXML workbooks (xlsb): a record reader over one part's
// bytes and the readers of the parts the text needs (workbook sheet list, shared strings,
// styles, sheet cells). Pure functions over byte strings; any thread.
#pragma once
#include <cstdint>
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

// What a cell's number format says its number is: a plain number, a date-time serial or
// a duration. Shared by the OOXML readers (xlsx, xlsb), which store formats by id.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "assets/workbook.hpp"

namespace varnel::assets {

enum class NumberKind { plain, date_time, duration };

NumberKind format_code_kind(std::string_view code);
NumberKind builtin_format_kind(std::uint32_t id);

// The kind of each cell style, by style index.
struct CellStyles {
  std::vector<NumberKind> kinds;
  NumberKind kind(std::uint32_t style) const { return style < kinds.size() ? kinds[style] : NumberKind::plain; }
  // A number stored in a cell of that style.
  CellValue number(double v, std::uint32_t style) const;
};

// Builds the styles from each cell format's number-format id and the file's own codes.
CellStyles make_cell_styles(const std::vector<std::uint32_t>& xf_format_ids,
                            const std::unordered_map<std::uint32_t, std::string>& custom_codes);

std::optional<CellError> error_from_text(std::string_view text);
std::optional<CellError> error_from_code(std::uint8_t code);

// A1-style reference to zero-based row and column.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

// What the cells of one workbook may hold in memory, from the package's size: a part that
// inflates far past it is read up to there, and the text says it was cut. Reading also
// stops once the cells would make more text than the text cap lets through.
class CellBudget {
 public:
  explicit CellBudget(std::uint64_t file_size, Deadline deadline = kNoDeadline)
      : left_(2 * file_size + (48u << 20)), deadline_(deadline) {}
  // A cell of the sheet: false once memory would pass what is left, once the cells
  // before it already make more text than the cap (the cell that passes it is kept), or
  // once the deadline has passed.
  bool take(const CellValue& v);
  // Memory alone: a value held for a moment (a repeated cell before it is spread).
  bool hold(const CellValue& v);
  bool take_text(std::size_t bytes);

 private:
  std::uint64_t left_;
  std::uint64_t shown_ = 0;  // the least text the cells so far make
  Deadline deadline_;
  std::uint32_t cells_ = 0;
};

// Grid limits of the formats; a sheet holding more cells than a range can give is one
// the reader cannot read.
inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxCols = 16384;
inline constexpr std::size_t kMaxSheetCells = 50'000'000;

}  // namespace varnel::assets

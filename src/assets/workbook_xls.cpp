// Legacy binary workbooks through freexl, which gives dates as texts: they are turned
// back into the serial days the file stores. Freexl gives nothing for formula cells, so
// their cached results are read from the BIFF8 records of the Workbook stream here.
#include <fcntl.h>
#include <freexl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <set>

#include "assets/workbook.hpp"
#include "assets/workbook_biff.hpp"
#include "assets/workbook_formats.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace varnel::assets {

namespace {

using namespace biff;

std::string freexl_error(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "No such file or directory (os error 2)";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "xls: out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "xls: not a compound document (invalid file signature)";
    case FREEXL_CFBF_READ_ERROR:
      return "xls: read error";
    case FREEXL_CFBF_SEEK_ERROR:
      return "xls: seek error";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
      return "xls: invalid sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_INVALID_MINI_STREAM:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY:
      return "xls: damaged compound document";
    case FREEXL_BIFF_INVALID_BOF:
      return "xls: invalid BOF record";
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_ILLEGAL_SST_INDEX:
      return "xls: invalid shared string table";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "xls: no Workbook stream";
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER:
      return "xls: unsupported character set";
    case FREEXL_CRAFTED_FILE:
      return "xls: damaged or crafted file";
    default:
      return fmt::format("xls: read failed (freexl error {})", code);
  }
}

struct Closer {
  void operator()(const void* h) const { freexl_close(h); }
};

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS".
std::optional<double> serial_of(int type, const char* text) {
  int y = 1899, mo = 12, d = 31, h = 0, mi = 0, s = 0;
  bool ok = false;
  if (type == FREEXL_CELL_DATE)
    ok = std::sscanf(text, "%d-%d-%d", &y, &mo, &d) == 3;
  else if (type == FREEXL_CELL_DATETIME)
    ok = std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6;
  else if (type == FREEXL_CELL_TIME)
    ok = std::sscanf(text, "%d:%d:%d", &h, &mi, &s) == 3;
  if (!ok) return std::nullopt;
  if (type == FREEXL_CELL_TIME) return (h * 3600.0 + mi * 60.0 + s) / 86400.0;
  return date_serial(y, mo, d, h, mi, s);
}

std::optional<CellValue> value_of(const FreeXL_CellValue& c) {
  switch (c.type) {
    case FREEXL_CELL_INT:
      return CellValue(static_cast<std::int64_t>(c.value.int_value));
    case FREEXL_CELL_DOUBLE:
      return CellValue(c.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
      return CellValue(std::string(c.value.text_value ? c.value.text_value : ""));
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      if (auto s = serial_of(c.type, c.value.text_value ? c.value.text_value : "")) return CellValue(CellDateTime{*s});
      return CellValue(std::string(c.value.text_value ? c.value.text_value : ""));
    default:
      return std::nullopt;
  }
}

std::optional<Sheet> read_sheet(const void* h, unsigned short index, std::string name) {
  if (freexl_select_active_worksheet(h, index) != FREEXL_OK) return std::nullopt;
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (freexl_worksheet_dimensions(h, &rows, &cols) != FREEXL_OK) return std::nullopt;
  Sheet sheet{std::move(name), {}};
  for (unsigned int r = 0; r < rows; ++r)
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v{};
      if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) return std::nullopt;
      if (auto value = value_of(v)) sheet.cells.push_back(Cell{r, c, std::move(*value)});
    }
  return sheet;
}

// Formula cells where freexl gave nothing.
void add_formula_cells(Sheet& sheet, std::vector<Cell>& formulas) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> have;
  for (const Cell& c : sheet.cells) have.emplace(c.row, c.col);
  for (Cell& c : formulas)
    if (have.emplace(c.row, c.col).second) sheet.cells.push_back(std::move(c));
}

// A workbook whose records' sheets are read here, the cells held to the budget.
Workbook from_records(biff::BiffBook book) {
  Workbook wb;
  wb.cut = book.cut;
  for (auto& s : book.sheets) {
    wb.sheet_names.push_back(s.name);
    wb.sheets.push_back(Sheet{std::move(s.name), std::move(s.cells)});
  }
  return wb;
}

}  // namespace

Result<Workbook> read_xls(const std::string& path) {
  auto file = read_capped(path);
  auto stream = file ? workbook_stream(*file) : std::nullopt;
  std::optional<BiffBook> formulas;
  if (stream) formulas = read_biff_cells(*stream, nullptr);
  // freexl holds each sheet as the whole grid of its DIMENSIONS, 16 bytes a cell, from the
  // open on: a sparse sheet that spans the format's range takes 256 MiB from a file of a
  // few KiB. A workbook whose grids pass what its cells may take is read from its records.
  if (formulas) {
    CellBudget budget(file->size());
    std::uint64_t grid = 0;
    for (const auto& s : formulas->sheets) grid += s.grid;
    if (grid > (2 * file->size() + (48u << 20)) / 16)
      if (auto book = read_biff_cells(*stream, &budget)) return from_records(std::move(*book));
  }
  stream.reset();
  file.reset();
  const void* raw = nullptr;
  int rc = freexl_open(path.c_str(), &raw);
  std::unique_ptr<const void, Closer> h(raw);
  if (rc != FREEXL_OK) return fail(freexl_error(rc));
  unsigned int count = 0;
  if (int e = freexl_get_info(h.get(), FREEXL_BIFF_SHEET_COUNT, &count); e != FREEXL_OK) return fail(freexl_error(e));
  std::map<std::string, std::vector<Cell>> by_sheet;
  if (formulas)
    for (auto& s : formulas->sheets) by_sheet.emplace(s.name, std::move(s.cells));
  Workbook wb;
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const char* name = nullptr;
    auto idx = static_cast<unsigned short>(i);
    if (freexl_get_worksheet_name(h.get(), idx, &name) != FREEXL_OK) continue;
    wb.sheet_names.emplace_back(name ? name : "");
    wb.sheets.push_back(read_sheet(h.get(), idx, wb.sheet_names.back()));
    if (wb.sheets.back())
      if (auto f = by_sheet.find(wb.sheet_names.back()); f != by_sheet.end())
        add_formula_cells(*wb.sheets.back(), f->second);
  }
  return wb;
}

}  // namespace varnel::assets

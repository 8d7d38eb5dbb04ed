// OpenDocument spreadsheets: the tables of content.xml, with repeated rows and cells
// spread out where they hold values and only counted where they are empty.
#include <charconv>

#include "assets/documents.hpp"
#include "assets/documents_package.hpp"
#include "assets/documents_xml_stream.hpp"
#include "assets/workbook.hpp"
#include "assets/workbook_formats.hpp"

namespace varnel::assets {

namespace {

// A missing, zero or non-numeric count means 1, and digits are read up to the first other
// character. Large counts stop at 0xFFFFFFFF, so callers must clamp the result to the grid before
// adding it to a position.
std::uint32_t repeat(const XmlAttrs& a, std::string_view attr) {
  const std::string* v = a.find(attr);
  if (!v) return 1;
  unsigned long long n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    n = std::min<unsigned long long>(n * 10 + static_cast<unsigned>(c - '0'), 0xFFFFFFFFu);
  }
  return n == 0 ? 1 : static_cast<std::uint32_t>(n);
}

// A cell's attributes and its text: its "p" paragraphs joined by line feeds, spans and
// links read through, <text:s/> as its count of spaces, tabs and line breaks as
// themselves, annotations and notes left out.
struct PendingCell {
  std::string type, value, date, time, boolean, error_type;
  // Kept optional so that an empty string-value attribute still overrides the paragraphs, while an
  // absent one leaves them in use.
  std::optional<std::string> string_value;
  std::uint32_t span = 1;
  std::string text;
  bool first_p = true;
};

// The error mark is tested before the declared type, and the cell's text then names the error,
// with Value for an unknown name. Strings are moved out of the pending cell, so this may run once
// per cell. Dates and times stay as the ISO text of the file. nullopt means the cell is treated as
// empty.
std::optional<CellValue> cell_value(PendingCell& c) {
  if (c.error_type == "error") return CellValue(error_from_text(c.text).value_or(CellError::Value));
  if (c.type == "float" || c.type == "percentage" || c.type == "currency") {
    double d = 0;
    auto r = std::from_chars(c.value.data(), c.value.data() + c.value.size(), d);
    if (r.ec != std::errc()) return std::nullopt;
    return CellValue(d);
  }
  if (c.type == "date") return CellValue(CellDateTimeIso{c.date});
  if (c.type == "time") return CellValue(CellDurationIso{c.time});
  if (c.type == "boolean") return CellValue(c.boolean == "true");
  if (c.type == "string") return CellValue(c.string_value ? std::move(*c.string_value) : std::move(c.text));
  return std::nullopt;
}

// The tables of content.xml as it streams: office:body, its spreadsheet, each table's
// rows (also inside header, row-group and rows containers), repeats spread out where they
// hold values.
class Tables : public XmlHandler {
 public:
  Tables(Workbook& wb, CellBudget& budget) : wb_(wb), budget_(budget) {}
  bool seen_spreadsheet = false;

  // Elements are recognised by name and depth together, with the root at depth 1. Each *_depth_
  // field holds the depth of the open element of its kind, and a zero row_depth_, p_depth_ or
  // skip_ means that none is open. The depth is counted before the skip test, so that end() stays
  // in step inside skipped content.
  void start(std::string_view local, const XmlAttrs& a) override {
    const int d = ++depth_;
    if (skip_) return;
    if (d == 2 && local == "body" && !body_done_) in_body_ = true;
    if (!in_body_) return;
    if (d == 3 && local == "spreadsheet" && !seen_spreadsheet) {
      seen_spreadsheet = in_sheet_ = true;
    } else if (in_sheet_ && d == 4 && local == "table") {
      // chain_ is the depth of the innermost open element whose children may be rows. It starts at
      // the table, 4, so rows are expected at 5; inside a row group it is 5 and rows are expected
      // at 6.
      table_depth_ = chain_ = d;
      sheet_.emplace(Sheet{std::string(a.value("name")), {}});
      row_ = 0;
      too_large_ = false;
    } else if (sheet_ && !row_depth_ && d == chain_ + 1) {
      if (local == "table-header-rows" || local == "table-row-group" || local == "table-rows") {
        chain_ = d;
      } else if (local == "table-row" && !too_large_ && row_ < kMaxRows) {
        // Once the table is too large or the grid is full, row_depth_ stays 0 and the cells of
        // further rows are passed over.
        row_depth_ = d;
        times_ = repeat(a, "number-rows-repeated");
        col_ = 0;
        row_cells_.clear();
      }
    } else if (row_depth_ && d == row_depth_ + 1 && (local == "table-cell" || local == "covered-table-cell") &&
               col_ < kMaxCols) {
      // Covered cells, hidden under a merged one, are read too, so that the cells after them keep
      // their columns.
      cell_depth_ = d;
      cell_.emplace();
      cell_->type = a.value("value-type");
      cell_->value = a.value("value");
      cell_->date = a.value("date-value");
      cell_->time = a.value("time-value");
      cell_->boolean = a.value("boolean-value");
      if (const std::string* e = a.find_qualified("calcext:value-type")) cell_->error_type = *e;
      if (const std::string* v = a.find("string-value")) cell_->string_value = *v;
      // Clamped to the columns left: at column 16380 a repeat of 1000 becomes 4.
      cell_->span = std::min(repeat(a, "number-columns-repeated"), kMaxCols - col_);
    } else if (cell_ && d == cell_depth_ + 1 && local == "p") {
      // Just the direct paragraphs of the cell open here; those inside an annotation lie deeper
      // and are ignored.
      p_depth_ = d;
      if (!cell_->first_p) add_text("\n");
      cell_->first_p = false;
    } else if (p_depth_ && d > p_depth_) {
      if (local == "s")
        add_text(std::string(std::min<std::uint32_t>(repeat(a, "c"), 65536), ' '));
      else if (local == "tab")
        add_text("\t");
      else if (local == "line-break")
        add_text("\n");
      // Their content is not text of the cell.
      if (local == "s" || local == "tab" || local == "line-break" || local == "annotation" || local == "note")
        skip_ = d;
    }
  }

  // The depth alone tells which element closes, from the paragraph outwards, so the name is not
  // needed. A skipped element ends its own skipping when its depth comes back.
  void end(std::string_view) override {
    const int d = depth_--;
    if (skip_) {
      if (d == skip_) skip_ = 0;
      return;
    }
    if (d == p_depth_) {
      p_depth_ = 0;
    } else if (cell_ && d == cell_depth_) {
      end_cell();
    } else if (row_depth_ && d == row_depth_) {
      end_row();
    } else if (sheet_ && d == chain_ && chain_ > table_depth_) {
      // Row containers nest directly in one another, so the parent is one level up.
      --chain_;
    } else if (sheet_ && d == table_depth_) {
      // Names and sheets are pushed in pairs to keep their indexes aligned. A table that grew too
      // large keeps its name with an empty entry in place of its cells.
      wb_.sheet_names.push_back(sheet_->name);
      if (too_large_)
        wb_.sheets.emplace_back(std::nullopt);
      else
        wb_.sheets.emplace_back(std::move(*sheet_));
      sheet_.reset();
    } else if (d == 3 && in_sheet_) {
      in_sheet_ = false;
    } else if (d == 2 && in_body_) {
      in_body_ = false;
      body_done_ = true;
    }
  }

  void text(std::string_view piece) override {
    if (!skip_ && p_depth_ && cell_) add_text(piece);
  }

 private:
  void add_text(std::string_view piece) {
    // The cell's value is charged once whole; its text never passes the text cap.
    if (piece.size() > kTextFileCap - std::min(cell_->text.size(), kTextFileCap)) return cut();
    cell_->text.append(piece);
  }
  // Ends the whole reading when the budget or the text cap is reached. The open sheet is saved
  // before it is reset, but cells of a row not yet closed are dropped with the row. end_cell and
  // end_row return straight after this call, since cell_ and sheet_ are empty from here on.
  void cut() {
    // The cells so far stand; the table ends here and the others are not read.
    wb_.cut = true;
    skip_ = 0;
    cell_.reset();
    row_depth_ = p_depth_ = 0;
    if (sheet_) {
      wb_.sheet_names.push_back(sheet_->name);
      wb_.sheets.emplace_back(std::move(*sheet_));
      sheet_.reset();
    }
    stop = true;
  }
  // Copies the value once per repeated column into row_cells_, with row 0 as a placeholder until
  // end_row knows the real rows. Just memory is charged here, as the row may still be repeated.
  void end_cell() {
    if (auto v = cell_value(*cell_))
      for (std::uint32_t k = 0; k < cell_->span; ++k) {
        if (!budget_.hold(*v)) return cut();
        row_cells_.push_back(Cell{0, col_ + k, *v});
      }
    // Empty cells advance the column as well: a value after three empty cells lands in column 3.
    col_ += cell_->span;
    cell_.reset();
  }
  void end_row() {
    row_depth_ = 0;
    // A row without values costs nothing however often it repeats; it just moves row_ on.
    if (!row_cells_.empty()) {
      for (std::uint32_t k = 0; k < times_ && row_ + k < kMaxRows; ++k) {
        // Checked before each copy of the row, so the sheet never passes the limit. end() then
        // gives the table up as a whole.
        if (sheet_->cells.size() + row_cells_.size() > kMaxSheetCells) {
          too_large_ = true;
          return;
        }
        // Each copy is charged in full by take, which also counts its text and watches the
        // deadline. If the budget ends midway, the copies already made stay in the sheet.
        for (const auto& c : row_cells_) {
          if (!budget_.take(c.value)) return cut();
          sheet_->cells.push_back(Cell{row_ + k, c.col, c.value});
        }
      }
    }
    // Stops at kMaxRows instead of adding, since a count near 0xFFFFFFFF would wrap: at row
    // 1000000 there are 48576 rows left, so a repeat of 100000 gives kMaxRows.
    row_ = times_ >= kMaxRows - std::min(row_, kMaxRows) ? kMaxRows : row_ + times_;
  }

  Workbook& wb_;
  CellBudget& budget_;
  int depth_ = 0, skip_ = 0;
  bool in_body_ = false, body_done_ = false, in_sheet_ = false, too_large_ = false;
  int table_depth_ = 0, chain_ = 0, row_depth_ = 0, cell_depth_ = 0, p_depth_ = 0;
  std::optional<Sheet> sheet_;
  std::optional<PendingCell> cell_;
  // Values of the open row, kept apart from the sheet until the row closes and can be repeated.
  std::vector<Cell> row_cells_;
  // row_ and col_ are the zero-based position of the next row and cell; times_ is the repeat count
  // of the open row.
  std::uint32_t row_ = 0, times_ = 1, col_ = 0;
};

}  // namespace

// The budget grows with the package: a 1 MiB file allows 2 + 48 = 50 MiB. Tables keeps references
// to wb and budget, so both must outlive it. A workbook cut short is returned with wb.cut set, and
// a spreadsheet without tables gives an empty workbook, while a missing spreadsheet element is an
// error.
Result<Workbook> read_ods(const std::string& path, Deadline deadline) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("content.xml")) return fail("ods: the package has no content.xml");
  Workbook wb;
  CellBudget budget(pkg.file_size(), deadline);
  Tables tables(wb, budget);
  VR_CHECK(stream_xml_entry(pkg, "content.xml", tables));
  if (!tables.seen_spreadsheet) return fail("ods: content.xml holds no spreadsheet");
  return wb;
}

}  // namespace varnel::assets

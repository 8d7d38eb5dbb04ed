// OOXML workbooks (xlsx, xlsm, xlam): the sheet list of xl/workbook.xml, its targets from
// the relationships, the shared strings, the number formats of the cell styles, and each
// sheet's cells with their cached values.
#include <charconv>
#include <cstdlib>
#include <optional>

#include "assets/documents.hpp"
#include "assets/documents_xml_stream.hpp"
#include "assets/workbook_parts.hpp"
#include "assets/workbook.hpp"
#include "assets/workbook_formats.hpp"

namespace varnel::assets {

namespace {

// The text of string items (<si> of the shared strings, <is> of a cell): every "t" below
// the item, leaving out phonetic runs.
struct ItemText {
  std::string text;
  int t_depth = 0;    // inside a "t" (not under rPh)
  int rph_depth = 0;  // inside phonetic runs
  void start(std::string_view local) {
    if (local == "rPh")
      ++rph_depth;
    else if (local == "t" && rph_depth == 0)
      ++t_depth;
  }
  void end(std::string_view local) {
    if (local == "rPh" && rph_depth > 0)
      --rph_depth;
    else if (local == "t" && t_depth > 0 && rph_depth == 0)
      --t_depth;
  }
  bool in_text() const { return t_depth > 0 && rph_depth == 0; }
};

// The shared strings as they stream: each root "si" item, held to the budget.
class SharedStrings : public XmlHandler {
 public:
  SharedStrings(std::vector<std::string>& out, CellBudget& budget) : out_(out), budget_(budget) {}
  bool cut = false;
  void start(std::string_view local, const XmlAttrs&) override {
    ++depth_;
    if (depth_ == 2 && local == "si")
      item_.emplace();
    else if (item_)
      item_->start(local);
  }
  void end(std::string_view local) override {
    if (depth_-- == 2 && item_) {
      if (!budget_.take_text(sizeof(std::string) + item_->text.size())) {
        cut = stop = true;
        return;
      }
      out_.push_back(std::move(item_->text));
      item_.reset();
    } else if (item_) {
      item_->end(local);
    }
  }
  void text(std::string_view piece) override {
    if (!item_ || !item_->in_text()) return;
    if (piece.size() > kTextFileCap - std::min(item_->text.size(), kTextFileCap))
      cut = stop = true;
    else
      item_->text += piece;
  }

 private:
  std::vector<std::string>& out_;
  CellBudget& budget_;
  std::optional<ItemText> item_;
  int depth_ = 0;
};

// A failed part reads as none: no strings.
std::vector<std::string> shared_strings(const Package& pkg, std::string_view name, CellBudget& budget, bool& cut) {
  std::vector<std::string> out;
  if (!pkg.has(name)) return out;
  SharedStrings handler(out, budget);
  if (!stream_xml_entry(pkg, name, handler)) return {};
  cut = handler.cut;
  return out;
}

CellStyles styles(const Package& pkg, std::string_view name) {
  std::vector<std::uint32_t> ids;
  std::unordered_map<std::uint32_t, std::string> codes;
  if (!pkg.has(name)) return {};
  auto part = xml_entry(pkg, name);
  if (!part) return {};
  for (auto f = child(child(part->root(), "numFmts"), "numFmt"); f; f = f.next_sibling())
    if (local_name(f) == "numFmt") codes[attribute(f, "numFmtId").as_uint()] = attribute(f, "formatCode").value();
  for (auto xf = child(child(part->root(), "cellXfs"), "xf"); xf; xf = xf.next_sibling())
    if (local_name(xf) == "xf") ids.push_back(attribute(xf, "numFmtId").as_uint());
  return make_cell_styles(ids, codes);
}

std::optional<double> number(std::string_view text) {
  double v = 0;
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

unsigned leading_uint(std::string_view v) {
  unsigned long long n = 0;
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = std::min<unsigned long long>(n * 10 + (v[i] - '0'), ~0u);
  return static_cast<unsigned>(n);
}

// One sheet's cells as its part streams: rows of the first sheetData, their "c" cells with
// the value of the first "v" or the inline string of the first "is".
class SheetCells : public XmlHandler {
 public:
  SheetCells(Sheet& sheet, const std::vector<std::string>& sst, bool sst_cut, const CellStyles& st, CellBudget& budget)
      : sheet_(sheet), sst_(sst), sst_cut_(sst_cut), st_(st), budget_(budget) {}
  bool failed = false;  // the sheet cannot be read
  bool cut = false;     // the budget ran out: the cells so far stand

  void start(std::string_view local, const XmlAttrs& a) override {
    ++depth_;
    if (depth_ == 2 && local == "sheetData" && !data_done_) in_data_ = true;
    if (!in_data_) return;
    if (depth_ == 3 && local == "row") {
      in_row_ = true;
      row_ = next_row_;
      if (const std::string* r = a.find("r")) row_ = leading_uint(*r) - 1;
      if (row_ >= kMaxRows) return fail_sheet();
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (depth_ == 4 && in_row_ && local == "c") {
      cell_ = Pending{};
      cell_->row = row_;
      cell_->col = next_col_;
      if (const std::string* ref = a.find("r"); ref && !parse_cell_ref(*ref, cell_->row, cell_->col))
        return fail_sheet();
      next_col_ = cell_->col + 1;
      cell_->type = a.value("t");
      cell_->style = leading_uint(a.value("s"));
    } else if (depth_ == 5 && cell_) {
      if (local == "v" && !cell_->v_seen) {
        cell_->v_seen = cell_->in_v = true;
        cell_->v_state = 1;
      } else if (local == "is" && !cell_->is_seen) {
        cell_->is_seen = true;
        cell_->inline_text.emplace();
      }
      if (cell_->in_v && local != "v") cell_->v_state = 2;
    } else if (cell_) {
      if (cell_->in_v) cell_->v_state = 2;
      if (cell_->in_is()) cell_->inline_text->start(local);
    }
  }

  void end(std::string_view local) override {
    const int d = depth_--;
    if (!in_data_) return;
    if (d == 2) {
      in_data_ = false;
      data_done_ = true;
    } else if (d == 3) {
      in_row_ = false;
    } else if (d == 4 && cell_) {
      finish_cell();
      cell_.reset();
    } else if (d == 5 && cell_) {
      if (cell_->in_v) cell_->in_v = false, cell_->v_state = 2;
      if (local == "is") cell_->is_open = false;
    } else if (cell_) {
      if (cell_->in_v) cell_->v_state = 2;
      if (cell_->in_is()) cell_->inline_text->end(local);
    }
  }

  void text(std::string_view piece) override {
    if (!cell_) return;
    std::string* into = nullptr;
    if (cell_->in_v && cell_->v_state != 2 && depth_ == 5) {
      cell_->v_state = 1;
      cell_->has_v = true;
      into = &cell_->v;
    } else if (cell_->in_is() && cell_->inline_text->in_text()) {
      into = &cell_->inline_text->text;
    }
    if (!into) return;
    // One value's text is charged to the budget once whole; it never passes the text cap.
    if (piece.size() > kTextFileCap - std::min(into->size(), kTextFileCap)) return cut_sheet();
    into->append(piece);
  }

  void other() override {
    if (cell_ && cell_->in_v) cell_->v_state = 2;
  }

 private:
  struct Pending {
    std::uint32_t row = 0, col = 0, style = 0;
    std::string type, v;
    bool v_seen = false, in_v = false, has_v = false;
    int v_state = 0;  // 1: the value's leading character data, 2: past it
    bool is_seen = false, is_open = true;
    std::optional<ItemText> inline_text;
    bool in_is() const { return inline_text && is_open; }
  };

  void fail_sheet() { failed = stop = true; }
  void cut_sheet() { cut = stop = true; }

  void finish_cell() {
    Pending& c = *cell_;
    const std::string_view t = c.type;
    CellValue value;
    if (t == "inlineStr") {
      if (!c.inline_text) return;
      value = std::move(c.inline_text->text);
    } else if (!c.has_v) {
      return;
    } else if (t == "s") {
      auto idx = number(c.v);
      if (!idx || *idx < 0) return fail_sheet();
      if (*idx >= static_cast<double>(sst_.size())) return sst_cut_ ? cut_sheet() : fail_sheet();
      value = sst_[static_cast<std::size_t>(*idx)];
    } else if (t == "b") {
      value = c.v == "1" || c.v == "true";
    } else if (t == "e") {
      value = error_from_text(c.v).value_or(CellError::Value);
    } else if (t == "str") {
      value = std::move(c.v);
    } else if (t == "d") {
      value = CellDateTimeIso{std::move(c.v)};
    } else {
      auto n = number(c.v);
      if (!n) return fail_sheet();
      value = st_.number(*n, c.style);
    }
    if (!budget_.take(value)) return cut_sheet();
    sheet_.cells.push_back(Cell{c.row, c.col, std::move(value)});
    if (sheet_.cells.size() > kMaxSheetCells) fail_sheet();
  }

  Sheet& sheet_;
  const std::vector<std::string>& sst_;
  bool sst_cut_;
  const CellStyles& st_;
  CellBudget& budget_;
  int depth_ = 0;
  bool in_data_ = false, data_done_ = false, in_row_ = false;
  std::uint32_t row_ = 0, next_row_ = 0, next_col_ = 0;
  std::optional<Pending> cell_;
};

// nullopt for a sheet that cannot be read; a cut sheet keeps its cells so far and marks
// the workbook.
std::optional<Sheet> read_sheet(const Package& pkg, const std::string& entry, std::string name,
                                const std::vector<std::string>& sst, bool sst_cut, const CellStyles& st,
                                CellBudget& budget, Workbook& wb) {
  if (!pkg.has(entry)) return std::nullopt;
  Sheet sheet{std::move(name), {}};
  SheetCells handler(sheet, sst, sst_cut, st, budget);
  if (!stream_xml_entry(pkg, entry, handler) || handler.failed) return std::nullopt;
  if (handler.cut) wb.cut = true;
  return sheet;
}

}  // namespace

Result<Workbook> read_xlsx(const std::string& path, Deadline deadline) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("xl/workbook.xml")) return fail("xlsx: the package has no xl/workbook.xml");
  // The sheet list leaves its tree before any other part is read; so do the styles.
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  {
    VR_TRY(book, xml_entry(pkg, "xl/workbook.xml"));
    for (auto s = child(child(book.root(), "sheets"), "sheet"); s; s = s.next_sibling())
      if (s.type() == pugi::node_element && local_name(s) == "sheet")
        sheets.emplace_back(attribute(s, "name").value(), attribute(s, "id").value());
  }
  VR_TRY(rels, read_relationships(pkg, "xl/_rels/workbook.xml.rels", "xl/"));
  const auto& targets = rels.targets;
  std::string sst_name = rels.shared_strings.empty() ? "xl/sharedStrings.xml" : rels.shared_strings;
  std::string styles_name = rels.styles.empty() ? "xl/styles.xml" : rels.styles;
  auto st = styles(pkg, styles_name);
  CellBudget budget(pkg.file_size(), deadline);
  bool sst_cut = false;
  auto sst = shared_strings(pkg, sst_name, budget, sst_cut);
  Workbook wb;
  for (std::size_t n = 0; n < sheets.size() && !wb.cut; ++n) {  // past a cut, memory ran out
    auto& [name, id] = sheets[n];
    auto it = targets.find(id);
    std::string entry = it != targets.end() ? it->second : "xl/worksheets/sheet" + std::to_string(n + 1) + ".xml";
    wb.sheet_names.push_back(name);
    wb.sheets.push_back(read_sheet(pkg, entry, std::move(name), sst, sst_cut, st, budget, wb));
  }
  return wb;
}

}  // namespace varnel::assets

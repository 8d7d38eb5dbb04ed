// OpenDocument spreadsheets: the tables of content.xml, with repeated rows and cells
// spread out where they hold values and only counted where they are empty.
#include <charconv>

#include "assets/documents_package.hpp"
#include "assets/documents_xml.hpp"
#include "assets/workbook.hpp"
#include "assets/workbook_formats.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

std::uint32_t repeat(pugi::xml_node n, std::string_view attr) {
  auto a = attribute(n, attr);
  unsigned v = a ? a.as_uint() : 1;
  return v == 0 ? 1 : v;
}

// The text of a paragraph: spans and links read through, <text:s/> as its count of
// spaces, tabs and line breaks as themselves.
void paragraph_text(pugi::xml_node p, std::string& out) {
  for (auto n = p.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      out += n.value();
      continue;
    }
    if (n.type() != pugi::node_element) continue;
    std::string_view name = local_name(n);
    if (name == "s")
      out.append(std::min<unsigned>(repeat(n, "c"), 65536), ' ');
    else if (name == "tab")
      out += '\t';
    else if (name == "line-break")
      out += '\n';
    else if (name != "annotation" && name != "note")
      paragraph_text(n, out);
  }
}

std::string cell_text(pugi::xml_node cell) {
  std::string out;
  bool first = true;
  for (auto p = cell.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element || local_name(p) != "p") continue;
    if (!first) out += '\n';
    first = false;
    paragraph_text(p, out);
  }
  return out;
}

std::optional<CellValue> cell_value(pugi::xml_node cell) {
  std::string_view type = attribute(cell, "value-type").value();
  for (auto a = cell.first_attribute(); a; a = a.next_attribute())
    if (std::string_view(a.name()) == "calcext:value-type" && std::string_view(a.value()) == "error")
      return CellValue(error_from_text(cell_text(cell)).value_or(CellError::Value));
  if (type == "float" || type == "percentage" || type == "currency") {
    std::string_view v = attribute(cell, "value").value();
    double d = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    if (r.ec != std::errc()) return std::nullopt;
    return CellValue(d);
  }
  if (type == "date") return CellValue(CellDateTimeIso{attribute(cell, "date-value").value()});
  if (type == "time") return CellValue(CellDurationIso{attribute(cell, "time-value").value()});
  if (type == "boolean") return CellValue(std::string_view(attribute(cell, "boolean-value").value()) == "true");
  if (type == "string") {
    if (auto a = attribute(cell, "string-value")) return CellValue(std::string(a.value()));
    return CellValue(cell_text(cell));
  }
  return std::nullopt;
}

struct SheetReader {
  Sheet sheet;
  std::uint32_t row = 0;
  bool too_large = false;

  void add_row(pugi::xml_node r) {
    const std::uint32_t times = repeat(r, "number-rows-repeated");
    std::vector<Cell> cells;
    std::uint32_t col = 0;
    for (auto c = r.first_child(); c && col < kMaxCols; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = local_name(c);
      if (name != "table-cell" && name != "covered-table-cell") continue;
      const std::uint32_t span = std::min(repeat(c, "number-columns-repeated"), kMaxCols - col);
      if (auto v = cell_value(c))
        for (std::uint32_t k = 0; k < span; ++k) cells.push_back(Cell{0, col + k, *v});
      col += span;
    }
    if (!cells.empty()) {
      for (std::uint32_t k = 0; k < times && row + k < kMaxRows; ++k) {
        if (sheet.cells.size() + cells.size() > kMaxSheetCells) {
          too_large = true;
          return;
        }
        for (const auto& c : cells) sheet.cells.push_back(Cell{row + k, c.col, c.value});
      }
    }
    row = times >= kMaxRows - std::min(row, kMaxRows) ? kMaxRows : row + times;
  }

  // Rows may sit in header, row-group and rows containers.
  void add_rows(pugi::xml_node parent) {
    for (auto n = parent.first_child(); n && !too_large && row < kMaxRows; n = n.next_sibling()) {
      if (n.type() != pugi::node_element) continue;
      std::string_view name = local_name(n);
      if (name == "table-row")
        add_row(n);
      else if (name == "table-header-rows" || name == "table-row-group" || name == "table-rows")
        add_rows(n);
    }
  }
};

}  // namespace

Result<Workbook> read_ods(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("content.xml")) return fail("ods: the package has no content.xml");
  VR_TRY(bytes, pkg.read("content.xml"));
  if (!utf8::valid(bytes)) return fail("stream did not contain valid UTF-8");
  VR_TRY(content, XmlPart::parse(std::move(bytes)));
  auto spreadsheet = child(child(content.root(), "body"), "spreadsheet");
  if (!spreadsheet) return fail("ods: content.xml holds no spreadsheet");
  Workbook wb;
  for (auto t = spreadsheet.first_child(); t; t = t.next_sibling()) {
    if (t.type() != pugi::node_element || local_name(t) != "table") continue;
    SheetReader reader;
    reader.sheet.name = attribute(t, "name").value();
    reader.add_rows(t);
    wb.sheet_names.push_back(reader.sheet.name);
    if (reader.too_large)
      wb.sheets.emplace_back(std::nullopt);
    else
      wb.sheets.emplace_back(std::move(reader.sheet));
  }
  return wb;
}

}  // namespace varnel::assets

// OOXML workbooks (xlsx, xlsm, xlam): the sheet list of xl/workbook.xml, its targets from
// the relationships, the shared strings, the number formats of the cell styles, and each
// sheet's cells with their cached values.
#include <charconv>
#include <cstdlib>

#include "assets/workbook_parts.hpp"
#include "assets/workbook.hpp"
#include "assets/workbook_formats.hpp"

namespace varnel::assets {

namespace {

// Every "t" of a string item, leaving out phonetic runs.
std::string item_text(pugi::xml_node si) {
  std::string out;
  walk(si, [&](pugi::xml_node n) {
    if (n.type() != pugi::node_element || local_name(n) != "t") return;
    for (auto p = n.parent(); p && p != si; p = p.parent())
      if (local_name(p) == "rPh") return;
    for (auto c = n.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  });
  return out;
}

std::vector<std::string> shared_strings(const Package& pkg, std::string_view name) {
  std::vector<std::string> out;
  if (!pkg.has(name)) return out;
  auto part = xml_entry(pkg, name);
  if (!part) return out;
  for (auto si = part->root().first_child(); si; si = si.next_sibling())
    if (si.type() == pugi::node_element && local_name(si) == "si") out.push_back(item_text(si));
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

std::optional<Sheet> read_sheet(const Package& pkg, const std::string& entry, std::string name,
                                const std::vector<std::string>& sst, const CellStyles& st) {
  if (!pkg.has(entry)) return std::nullopt;
  auto part = xml_entry(pkg, entry);
  if (!part) return std::nullopt;
  Sheet sheet{std::move(name), {}};
  std::uint32_t next_row = 0;
  for (auto row = child(child(part->root(), "sheetData"), "row"); row; row = row.next_sibling()) {
    if (row.type() != pugi::node_element || local_name(row) != "row") continue;
    std::uint32_t r = next_row;
    if (auto a = attribute(row, "r")) r = a.as_uint() - 1;
    if (r >= kMaxRows) return std::nullopt;
    next_row = r + 1;
    std::uint32_t next_col = 0;
    for (auto c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c) != "c") continue;
      std::uint32_t cr = r, cc = next_col;
      if (auto ref = attribute(c, "r"); ref && !parse_cell_ref(ref.value(), cr, cc)) return std::nullopt;
      next_col = cc + 1;
      std::string_view t = attribute(c, "t").value();
      std::string v;
      const bool has_v = element_text(child(c, "v"), v);
      CellValue value;
      if (t == "inlineStr") {
        auto is = child(c, "is");
        if (!is) continue;
        value = item_text(is);
      } else if (!has_v) {
        continue;
      } else if (t == "s") {
        auto idx = number(v);
        if (!idx || *idx < 0 || *idx >= static_cast<double>(sst.size())) return std::nullopt;
        value = sst[static_cast<std::size_t>(*idx)];
      } else if (t == "b") {
        value = v == "1" || v == "true";
      } else if (t == "e") {
        value = error_from_text(v).value_or(CellError::Value);
      } else if (t == "str") {
        value = v;
      } else if (t == "d") {
        value = CellDateTimeIso{v};
      } else {
        auto n = number(v);
        if (!n) return std::nullopt;
        value = st.number(*n, attribute(c, "s").as_uint());
      }
      sheet.cells.push_back(Cell{cr, cc, std::move(value)});
      if (sheet.cells.size() > kMaxSheetCells) return std::nullopt;
    }
  }
  return sheet;
}

}  // namespace

Result<Workbook> read_xlsx(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("xl/workbook.xml")) return fail("xlsx: the package has no xl/workbook.xml");
  VR_TRY(book, xml_entry(pkg, "xl/workbook.xml"));
  VR_TRY(rels, read_relationships(pkg, "xl/_rels/workbook.xml.rels", "xl/"));
  const auto& targets = rels.targets;
  std::string sst_name = rels.shared_strings.empty() ? "xl/sharedStrings.xml" : rels.shared_strings;
  std::string styles_name = rels.styles.empty() ? "xl/styles.xml" : rels.styles;
  auto sst = shared_strings(pkg, sst_name);
  auto st = styles(pkg, styles_name);
  Workbook wb;
  std::size_t n = 0;
  for (auto s = child(child(book.root(), "sheets"), "sheet"); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
    ++n;
    std::string name = attribute(s, "name").value();
    auto it = targets.find(attribute(s, "id").value());
    std::string entry = it != targets.end() ? it->second : "xl/worksheets/sheet" + std::to_string(n) + ".xml";
    wb.sheet_names.push_back(name);
    wb.sheets.push_back(read_sheet(pkg, entry, std::move(name), sst, st));
  }
  return wb;
}

}  // namespace varnel::assets

#include "assets/workbook.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "assets/workbook_parts.hpp"
#include "assets/xlsb.hpp"
#include "platform/regular_file.hpp"

namespace varnel::assets {

Result<Workbook> read_xlsb(const std::string& path) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("xl/workbook.bin")) return fail("xlsb: the package has no xl/workbook.bin");
  VR_TRY(book, pkg.read("xl/workbook.bin"));
  VR_TRY(entries, xlsb::read_workbook_part(book));
  VR_TRY(rels, read_relationships(pkg, "xl/_rels/workbook.bin.rels", "xl/"));
  std::vector<std::string> sst;
  const std::string sst_name = rels.shared_strings.empty() ? "xl/sharedStrings.bin" : rels.shared_strings;
  if (pkg.has(sst_name)) {
    VR_TRY(bytes, pkg.read(sst_name));
    VR_TRY(strings, xlsb::read_shared_strings(bytes));
    sst = std::move(strings);
  }
  CellStyles styles;
  const std::string styles_name = rels.styles.empty() ? "xl/styles.bin" : rels.styles;
  if (pkg.has(styles_name)) {
    VR_TRY(bytes, pkg.read(styles_name));
    VR_TRY(st, xlsb::read_styles(bytes));
    styles = std::move(st);
  }
  Workbook wb;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto it = rels.targets.find(entries[i].rel_id);
    std::string entry = it != rels.targets.end() ? it->second : "xl/worksheets/sheet" + std::to_string(i + 1) + ".bin";
    wb.sheet_names.push_back(entries[i].name);
    std::optional<Sheet> sheet;
    if (pkg.has(entry))
      if (auto bytes = pkg.read(entry))
        if (auto cells = xlsb::read_sheet_cells(*bytes, sst, styles)) sheet = Sheet{entries[i].name, std::move(*cells)};
    wb.sheets.push_back(std::move(sheet));
  }
  return wb;
}

Result<Workbook> open_workbook(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  const bool named = ext == ".xls" || ext == ".xla" || ext == ".xlsx" || ext == ".xlsm" || ext == ".xlam" ||
                     ext == ".xlsb" || ext == ".ods";
  auto file = platform::open_regular_file(path);
  if (!file) return named ? fail(file.error()) : fail("Cannot detect file format");
  // The readers open by name: they are given the file judged here.
  const std::string judged = fmt::format("/proc/self/fd/{}", file->fd.get());
  if (ext == ".xls" || ext == ".xla") return read_xls(judged);
  if (ext == ".xlsx" || ext == ".xlsm" || ext == ".xlam") return read_xlsx(judged);
  if (ext == ".xlsb") return read_xlsb(judged);
  if (ext == ".ods") return read_ods(judged);
  for (auto reader : {read_xls, read_xlsx, read_xlsb, read_ods})
    if (auto wb = reader(judged)) return wb;
  return fail("Cannot detect file format");
}

Result<std::string> workbook_file_text(const std::string& path, CellStyle style) {
  VR_TRY(wb, open_workbook(path));
  return workbook_text(wb, style);
}

}  // namespace varnel::assets

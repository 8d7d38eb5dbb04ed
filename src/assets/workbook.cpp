/*
 * Picks a reader for a workbook file and holds the xlsb one. The file is opened once and judged,
 * then passed to the readers through its descriptor, by extension or by trying each format in
 * turn. The xlsb reader loads the sheet list and relationships, then shared strings and styles,
 * and last the sheets, whose cells depend on both. One budget covers the strings and all the
 * sheets, and once it is spent the rest is left out and the workbook marked cut.
 */
#include "assets/workbook.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "assets/workbook_parts.hpp"
#include "assets/xlsb.hpp"
#include "platform/regular_file.hpp"

namespace varnel::assets {

namespace {

// Streams a binary part through `records`: the text of its damage, if any (a record the
// reader refuses gives "xlsb: damaged shared string", which only the strings report).
template <class Records>
Status stream_records(const Package& pkg, const std::string& name, Records& records) {
  // Carries a record that is split between two chunks over to the next feed.
  xlsb::RecordStream stream;
  Status read = pkg.stream(name, [&](std::string_view chunk) -> Status {
    VR_CHECK(stream.feed(chunk, [&](const xlsb::Record& r) { return records.on(r); }));
    // This failure only ends the package read early; the flags, tested before `read` below, decide
    // what the caller gets.
    if (records.failed || records.cut) return fail("stopped");
    return {};
  });
  if (records.failed) return fail("xlsb: damaged shared string");
  // Running out of budget is a success: what was gathered so far is kept.
  if (records.cut) return {};
  VR_CHECK(read);
  return stream.finish();
}

}  // namespace

Result<Workbook> read_xlsb(const std::string& path, Deadline deadline) {
  VR_TRY(pkg, Package::open(path));
  if (!pkg.has("xl/workbook.bin")) return fail("xlsb: the package has no xl/workbook.bin");
  VR_TRY(book, pkg.read("xl/workbook.bin", kMaxTreePart, "xl/workbook.bin: the part is larger than 4 MiB"));
  VR_TRY(entries, xlsb::read_workbook_part(book));
  VR_TRY(rels, read_relationships(pkg, "xl/_rels/workbook.bin.rels", "xl/"));
  CellBudget budget(pkg.file_size(), deadline);
  xlsb::SharedStringRecords sst(&budget);
  const std::string sst_name = rels.shared_strings.empty() ? "xl/sharedStrings.bin" : rels.shared_strings;
  // A package without this part is accepted, and the string list stays empty.
  if (pkg.has(sst_name)) VR_CHECK(stream_records(pkg, sst_name, sst));
  CellStyles styles;
  const std::string styles_name = rels.styles.empty() ? "xl/styles.bin" : rels.styles;
  if (pkg.has(styles_name)) {
    VR_TRY(bytes, pkg.read(styles_name, kMaxTreePart, styles_name + ": the part is larger than 4 MiB"));
    VR_TRY(st, xlsb::read_styles(bytes));
    styles = std::move(st);
  }
  Workbook wb;
  wb.cut = sst.cut;
  // When the strings already spent the budget, no sheet is read and the workbook comes back empty
  // but marked cut.
  for (std::size_t i = 0; i < entries.size() && !wb.cut; ++i) {
    auto it = rels.targets.find(entries[i].rel_id);
    // A sheet without a relationship is sought by its position: the first entry at sheet1.bin, the
    // second at sheet2.bin.
    std::string entry = it != rels.targets.end() ? it->second : "xl/worksheets/sheet" + std::to_string(i + 1) + ".bin";
    wb.sheet_names.push_back(entries[i].name);
    std::optional<Sheet> sheet;
    xlsb::SheetRecords cells(sst.strings, sst.cut, styles, &budget);
    // A missing or damaged sheet does not fail the workbook; it is pushed as absent, which keeps
    // `sheets` parallel to `sheet_names`.
    if (pkg.has(entry) && stream_records(pkg, entry, cells)) {
      sheet = Sheet{entries[i].name, std::move(cells.cells)};
      wb.cut = cells.cut;
    }
    wb.sheets.push_back(std::move(sheet));
  }
  return wb;
}

Result<Workbook> open_workbook(const std::string& path, Deadline deadline) {
  // The case counts: ".XLSX" matches no name below and goes through the trial of all formats.
  const std::string ext = std::filesystem::path(path).extension().string();
  const bool named = ext == ".xls" || ext == ".xla" || ext == ".xlsx" || ext == ".xlsm" || ext == ".xlam" ||
                     ext == ".xlsb" || ext == ".ods";
  // `file` must stay open until the readers are done, as the path made below names its descriptor.
  auto file = platform::open_regular_file(path);
  if (!file) return named ? fail(file.error()) : fail("Cannot detect file format");
  // The readers open by name: they are given the file judged here.
  const std::string judged = fmt::format("/proc/self/fd/{}", file->fd.get());
  // A known extension settles the format: the reader's own error is returned and no other format
  // is tried.
  if (ext == ".xls" || ext == ".xla") return read_xls(judged);
  if (ext == ".xlsx" || ext == ".xlsm" || ext == ".xlam") return read_xlsx(judged, deadline);
  if (ext == ".xlsb") return read_xlsb(judged, deadline);
  if (ext == ".ods") return read_ods(judged, deadline);
  // The binary reader is bounded by its format's own limits; the package readers stop at
  // the deadline.
  if (auto wb = read_xls(judged)) return wb;
  for (auto reader : {read_xlsx, read_xlsb, read_ods})
    if (auto wb = reader(judged, deadline)) return wb;
  return fail("Cannot detect file format");
}

Result<std::string> workbook_file_text(const std::string& path, CellStyle style, Deadline deadline) {
  VR_TRY(wb, open_workbook(path, deadline));
  return workbook_text(wb, style);
}

}  // namespace varnel::assets

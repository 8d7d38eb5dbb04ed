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
#include "assets/workbook_formats.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace varnel::assets {

namespace {

std::string freexl_error(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "No such file or directory (os error 2)";
    case FREEXL_INSUFFICIENT_MEMORY: return "xls: out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "xls: not a compound document (invalid file signature)";
    case FREEXL_CFBF_READ_ERROR: return "xls: read error";
    case FREEXL_CFBF_SEEK_ERROR: return "xls: seek error";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "xls: invalid sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_INVALID_MINI_STREAM:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY: return "xls: damaged compound document";
    case FREEXL_BIFF_INVALID_BOF: return "xls: invalid BOF record";
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "xls: invalid shared string table";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "xls: no Workbook stream";
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER: return "xls: unsupported character set";
    case FREEXL_CRAFTED_FILE: return "xls: damaged or crafted file";
    default: return fmt::format("xls: read failed (freexl error {})", code);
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
    case FREEXL_CELL_INT: return CellValue(static_cast<std::int64_t>(c.value.int_value));
    case FREEXL_CELL_DOUBLE: return CellValue(c.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT: return CellValue(std::string(c.value.text_value ? c.value.text_value : ""));
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      if (auto s = serial_of(c.type, c.value.text_value ? c.value.text_value : "")) return CellValue(CellDateTime{*s});
      return CellValue(std::string(c.value.text_value ? c.value.text_value : ""));
    default: return std::nullopt;
  }
}

// ---- The Workbook stream of the compound file, for the formula records ----

constexpr std::uint64_t kMaxXlsBytes = std::uint64_t{256} << 20;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;

std::uint16_t le16(std::string_view b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                                          (static_cast<unsigned char>(b[at + 1]) << 8))
                            : 0;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

std::optional<std::string> read_capped(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxXlsBytes) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t k = ::read(fd.get(), out.data() + done, out.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return std::nullopt;
    done += static_cast<std::size_t>(k);
  }
  return out;
}

// A chain of sectors through a table of next-sector links, cut to `size` (the whole chain
// without one); every link is followed at most once, so a looping table ends.
using SectorAt = std::function<std::string_view(std::uint32_t)>;
std::optional<std::string> follow_chain(const std::vector<std::uint32_t>& next, std::uint32_t first,
                                        std::optional<std::uint64_t> size, const SectorAt& sector) {
  std::string out;
  std::vector<bool> seen(next.size(), false);
  for (std::uint32_t s = first; s != kEndOfChain && (!size || out.size() < *size);) {
    if (s >= next.size() || seen[s]) return std::nullopt;
    seen[s] = true;
    std::string_view bytes = sector(s);
    if (bytes.empty()) return std::nullopt;
    out.append(bytes);
    s = next[s];
  }
  if (!size) return out;
  if (out.size() < *size) return std::nullopt;
  out.resize(static_cast<std::size_t>(*size));
  return out;
}

std::optional<std::string> workbook_stream(std::string_view f) {
  if (f.size() < 512 || f.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return std::nullopt;
  const unsigned shift = le16(f, 0x1E), mini_shift = le16(f, 0x20);
  if (shift < 7 || shift > 16 || mini_shift > shift) return std::nullopt;
  const std::size_t ssz = std::size_t{1} << shift, msz = std::size_t{1} << mini_shift;
  const std::size_t sectors = (f.size() - 1) / ssz;  // after the header sector
  auto sector = [&](std::uint32_t s) -> std::string_view {
    if (s >= sectors) return {};
    return f.substr((std::size_t{s} + 1) * ssz, ssz);
  };
  // The FAT's own sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) fat_sectors.push_back(le32(f, 0x4C + 4 * i));
  std::uint32_t difat = le32(f, 0x44);
  for (std::size_t hops = 0; difat < sectors && hops < sectors; ++hops) {
    std::string_view d = sector(difat);
    for (std::size_t i = 0; i + 4 < ssz; i += 4) fat_sectors.push_back(le32(d, i));
    difat = le32(d, ssz - 4);
  }
  const std::uint32_t fat_count = le32(f, 0x2C);
  std::vector<std::uint32_t> fat;
  for (std::uint32_t i = 0; i < fat_count && i < fat_sectors.size(); ++i) {
    std::string_view d = sector(fat_sectors[i]);
    if (d.empty()) return std::nullopt;
    for (std::size_t j = 0; j < ssz; j += 4) fat.push_back(le32(d, j));
  }
  auto dir = follow_chain(fat, le32(f, 0x30), std::nullopt, sector);
  if (!dir) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> root, book;
  for (std::size_t at = 0; at + 128 <= dir->size(); at += 128) {
    std::string_view e(dir->data() + at, 128);
    const std::uint16_t name_bytes = le16(e, 0x40);
    std::string name;
    for (std::size_t i = 0; i + 2 <= name_bytes && i < 62 && e[i] != '\0'; i += 2) name.push_back(static_cast<char>(e[i]));
    const auto type = static_cast<unsigned char>(e[0x42]);
    std::pair<std::uint32_t, std::uint64_t> where{le32(e, 0x74), le32(e, 0x78)};
    if (type == 5) root = where;
    if (type == 2 && (name == "Workbook" || name == "Book") && !book) book = where;
  }
  if (!book) return std::nullopt;
  if (book->second >= le32(f, 0x38)) return follow_chain(fat, book->first, book->second, sector);
  // A small stream lies in the mini stream, in mini sectors chained by the mini FAT.
  if (!root) return std::nullopt;
  auto mini_fat_bytes = follow_chain(fat, le32(f, 0x3C), std::uint64_t{le32(f, 0x40)} * ssz, sector);
  auto mini_stream = follow_chain(fat, root->first, root->second, sector);
  if (!mini_fat_bytes || !mini_stream) return std::nullopt;
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t j = 0; j + 4 <= mini_fat_bytes->size(); j += 4) mini_fat.push_back(le32(*mini_fat_bytes, j));
  return follow_chain(mini_fat, book->first, book->second, [&](std::uint32_t s) -> std::string_view {
    if ((std::size_t{s} + 1) * msz > mini_stream->size()) return {};
    return std::string_view(*mini_stream).substr(std::size_t{s} * msz, msz);
  });
}

// ---- BIFF8 records ----

namespace rec {
constexpr std::uint16_t Formula = 0x0006, Eof = 0x000A, Continue = 0x003C, BoundSheet = 0x0085, String = 0x0207,
                        Xf = 0x00E0, Format = 0x041E, Bof = 0x0809, SharedFormula = 0x04BC, Array = 0x0221, Table = 0x0236;
}

struct Record {
  std::uint16_t type = 0;
  std::string_view body;
};

// The records of one substream, read one at a time up to its EOF record or `end`.
class Records {
 public:
  Records(std::string_view stream, std::size_t at, std::size_t end) : s_(stream.substr(0, end)), at_(at) {}
  std::optional<Record> peek() const {
    if (done_ || at_ + 4 > s_.size()) return std::nullopt;
    const std::uint16_t type = le16(s_, at_), len = le16(s_, at_ + 2);
    if (at_ + 4 + len > s_.size()) return std::nullopt;
    return Record{type, s_.substr(at_ + 4, len)};
  }
  std::optional<Record> next() {
    auto r = peek();
    if (!r) return r;
    at_ += 4 + r->body.size();
    done_ = r->type == rec::Eof;
    return r;
  }

 private:
  std::string_view s_;
  std::size_t at_;
  bool done_ = false;
};

// Characters of a BIFF8 string: one byte each (Latin-1) or UTF-16 units by the flag.
void append_chars(std::string& out, std::string_view b, std::size_t at, std::size_t count, bool wide) {
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = 0;
    if (!wide) {
      if (at + i >= b.size()) return;
      u = static_cast<unsigned char>(b[at + i]);
    } else {
      if (at + 2 * i + 2 > b.size()) return;
      u = le16(b, at + 2 * i);
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < count && at + 2 * i + 4 <= b.size()) {
        char32_t lo = le16(b, at + 2 * i + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    }
    utf8::append(out, u);
  }
}

// The STRING record after a formula, with the CONTINUE records that carry the rest (each
// begins with its own width flag).
std::string string_result(Records& rs) {
  std::string out;
  for (auto r = rs.peek(); r && (r->type == rec::SharedFormula || r->type == rec::Array || r->type == rec::Table);
       r = rs.peek())
    rs.next();
  auto r = rs.peek();
  if (!r || r->type != rec::String) return out;
  rs.next();
  std::size_t left = le16(r->body, 0);
  bool wide = r->body.size() > 2 && (r->body[2] & 1);
  std::string_view b = r->body;
  std::size_t at = 3;
  for (;;) {
    const std::size_t fits = (b.size() > at ? b.size() - at : 0) / (wide ? 2 : 1);
    const std::size_t n = std::min(left, fits);
    append_chars(out, b, at, n, wide);
    left -= n;
    auto more = rs.peek();
    if (left == 0 || !more || more->type != rec::Continue || more->body.empty()) return out;
    rs.next();
    b = more->body;
    wide = b[0] & 1;
    at = 1;
  }
}

std::optional<CellValue> formula_result(std::string_view b, Records& rs, const CellStyles& styles) {
  if (b.size() < 14) return std::nullopt;
  if (le16(b, 12) != 0xFFFF) {
    double v = 0;
    std::memcpy(&v, b.data() + 6, sizeof v);
    return styles.number(v, le16(b, 4));
  }
  switch (static_cast<unsigned char>(b[6])) {
    case 0: return CellValue(string_result(rs));
    case 1: return CellValue(b[8] != 0);
    case 2:
      if (auto e = error_from_code(static_cast<std::uint8_t>(b[8]))) return CellValue(*e);
      return std::nullopt;
    case 3: return CellValue();  // an empty text, shown as the other readers show one
    default: return std::nullopt;
  }
}

struct FormulaCells {
  std::map<std::string, std::vector<Cell>> by_sheet;
};

// The cached results of every sheet's formula cells, by sheet name; empty when the stream
// cannot be found (freexl has read the rest already).
FormulaCells read_formula_cells(const std::string& path) {
  FormulaCells out;
  auto file = read_capped(path);
  if (!file) return out;
  auto stream = workbook_stream(*file);
  if (!stream) return out;
  std::vector<std::uint32_t> xf_formats;
  std::unordered_map<std::uint32_t, std::string> codes;
  std::vector<std::pair<std::uint32_t, std::string>> sheets;  // by the offset of their substream
  Records globals(*stream, 0, stream->size());
  // Only BIFF8 (version 0x0600) lays its strings out as read here.
  if (auto bof = globals.peek(); !bof || bof->type != rec::Bof || le16(bof->body, 0) != 0x0600) return out;
  while (auto r = globals.next()) {
    if (r->type == rec::Xf && r->body.size() >= 4) xf_formats.push_back(le16(r->body, 2));
    if (r->type == rec::Format && r->body.size() >= 5) {
      std::string code;
      append_chars(code, r->body, 5, le16(r->body, 2), r->body[4] & 1);
      codes[le16(r->body, 0)] = std::move(code);
    }
    if (r->type == rec::BoundSheet && r->body.size() >= 8) {
      std::string name;
      append_chars(name, r->body, 8, static_cast<unsigned char>(r->body[6]), r->body[7] & 1);
      sheets.emplace_back(le32(r->body, 0), std::move(name));
    }
  }
  const CellStyles styles = make_cell_styles(xf_formats, codes);
  // Each substream ends where the next begins, so no byte is read twice.
  std::sort(sheets.begin(), sheets.end());
  for (std::size_t k = 0; k < sheets.size(); ++k) {
    const std::size_t end = k + 1 < sheets.size() ? sheets[k + 1].first : stream->size();
    std::vector<Cell>& cells = out.by_sheet[sheets[k].second];
    Records rs(*stream, sheets[k].first, end);
    while (auto r = rs.next())
      if (r->type == rec::Formula && r->body.size() >= 4 && cells.size() < kMaxSheetCells)
        if (auto v = formula_result(r->body, rs, styles)) cells.push_back(Cell{le16(r->body, 0), le16(r->body, 2), std::move(*v)});
  }
  return out;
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

}  // namespace

Result<Workbook> read_xls(const std::string& path) {
  const void* raw = nullptr;
  int rc = freexl_open(path.c_str(), &raw);
  std::unique_ptr<const void, Closer> h(raw);
  if (rc != FREEXL_OK) return fail(freexl_error(rc));
  unsigned int count = 0;
  if (int e = freexl_get_info(h.get(), FREEXL_BIFF_SHEET_COUNT, &count); e != FREEXL_OK) return fail(freexl_error(e));
  FormulaCells formulas = read_formula_cells(path);
  Workbook wb;
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const char* name = nullptr;
    auto idx = static_cast<unsigned short>(i);
    if (freexl_get_worksheet_name(h.get(), idx, &name) != FREEXL_OK) continue;
    wb.sheet_names.emplace_back(name ? name : "");
    wb.sheets.push_back(read_sheet(h.get(), idx, wb.sheet_names.back()));
    if (wb.sheets.back())
      if (auto f = formulas.by_sheet.find(wb.sheet_names.back()); f != formulas.by_sheet.end())
        add_formula_cells(*wb.sheets.back(), f->second);
  }
  return wb;
}

}  // namespace varnel::assets

/*
 * Turns the binary records of a workbook's parts into sheet entries, shared strings, cell styles
 * and cells. RecordReader splits a part held whole, while RecordStream buffers chunks until a
 * record is complete; a Cursor then decodes the fields of one body. A failed Cursor stays failed,
 * so callers read several fields and check ok once. Shared strings and styles must be read before
 * the cells, which refer to both by index.
 */
#include "assets/xlsb.hpp"

#include <cstring>
#include <unordered_map>

#include "core/utf8.hpp"

namespace varnel::assets::xlsb {

namespace {

// Record types under the format's own names.
namespace rt {
enum : std::uint32_t {
  RowHdr = 0,
  CellBlank = 1,
  CellRk = 2,
  CellError = 3,
  CellBool = 4,
  CellReal = 5,
  CellSt = 6,
  CellIsst = 7,
  FmlaString = 8,
  FmlaNum = 9,
  FmlaBool = 10,
  FmlaError = 11,
  SSTItem = 19,
  Fmt = 44,
  XF = 47,
  BundleSh = 156,
  BeginCellXFs = 617,
  EndCellXFs = 618
};
}

// A little-endian cursor over one record's body.
struct Cursor {
  std::string_view d;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (d.size() < sizeof(T)) {
      ok = false;
      // Dropping the leftover bytes makes later reads fail too, instead of taking a smaller field
      // from the wrong place.
      d = {};
      return v;
    }
    std::memcpy(&v, d.data(), sizeof(T));
    d.remove_prefix(sizeof(T));
    return v;
  }
  // XLWideString: a count of UTF-16 units, then the units.
  std::string wide(bool nullable = false) {
    auto n = get<std::uint32_t>();
    // With nullable, the count 0xFFFFFFFF is an absent string: empty, with ok still set. Otherwise
    // it fails the length check below.
    if (!ok || (nullable && n == 0xFFFFFFFFu)) return {};
    // Checked before the reserve, so a damaged count cannot size the allocation; dividing avoids
    // overflow in n * 2.
    if (n > d.size() / 2) {
      ok = false;
      return {};
    }
    std::string out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      char32_t u = static_cast<unsigned char>(d[2 * i]) | (static_cast<unsigned char>(d[2 * i + 1]) << 8);
      // A surrogate pair joins into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. An unpaired half becomes U+FFFD, and the unit after it is read again by itself.
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
        char32_t lo = static_cast<unsigned char>(d[2 * i + 2]) | (static_cast<unsigned char>(d[2 * i + 3]) << 8);
        if (lo >= 0xDC00 && lo < 0xE000) {
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        } else {
          u = 0xFFFD;
        }
      } else if (u >= 0xD800 && u < 0xE000) {
        u = 0xFFFD;
      }
      utf8::append(out, u);
    }
    d.remove_prefix(static_cast<std::size_t>(n) * 2);
    return out;
  }
};

// Type: one or two bytes of 7 bits; size: up to four bytes of 7 bits.
bool varint(std::string_view& s, int max_bytes, std::uint32_t& out) {
  // The low group comes first: bytes 9C 01 give 0x1C + (1 << 7) = 156. False when the bytes run
  // out or the last allowed byte still has its high bit set.
  out = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (s.empty()) return false;
    auto b = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<Record>> RecordReader::next() {
  if (rest_.empty()) return std::optional<Record>();
  Record r;
  std::uint32_t size = 0;
  if (!varint(rest_, 2, r.type) || !varint(rest_, 4, size) || size > rest_.size())
    return fail("xlsb: truncated record");
  // A view into the bytes given to the reader, which must outlive the record.
  r.data = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return std::optional<Record>(r);
}

double rk_number(std::uint32_t rk) {
  double v;
  // Bit 1 selects a signed integer in the upper 30 bits, bit 0 a division by 100: 0xC0E7 is 12345
  // with both bits set, so 123.45.
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // Otherwise the 30 bits are the top of a double whose low 34 bits are zero: 0x3FF00000 is 1.0.
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 1) ? v / 100 : v;
}

Result<std::vector<SheetEntry>> read_workbook_part(std::string_view bytes) {
  std::vector<SheetEntry> out;
  RecordReader rd(bytes);
  for (;;) {
    VR_TRY(rec, rd.next());
    if (!rec) break;
    if (rec->type != rt::BundleSh) continue;
    Cursor c{rec->data};
    c.get<std::uint32_t>();  // visibility
    c.get<std::uint32_t>();  // tab id
    SheetEntry e;
    e.rel_id = c.wide(true);
    e.name = c.wide();
    if (!c.ok) return fail("xlsb: damaged sheet record");
    out.push_back(std::move(e));
  }
  return out;
}

bool SharedStringRecords::on(const Record& rec) {
  if (rec.type != rt::SSTItem) return true;
  Cursor c{rec.data};
  c.get<std::uint8_t>();  // rich-text and phonetic flags; the runs follow the text
  std::string text = c.wide();
  if (!c.ok) {
    failed = true;
    return false;
  }
  // The string object is charged along with its text, so empty strings use up budget too.
  if (budget_ && !budget_->take_text(sizeof(std::string) + text.size())) {
    cut = true;
    return false;
  }
  strings.push_back(std::move(text));
  return true;
}

Result<std::vector<std::string>> read_shared_strings(std::string_view bytes) {
  SharedStringRecords sst(nullptr);
  RecordReader rd(bytes);
  for (;;) {
    VR_TRY(rec, rd.next());
    if (!rec || !sst.on(*rec)) break;
  }
  if (sst.failed) return fail("xlsb: damaged shared string");
  // The move is needed because a member, unlike a whole local, would be copied on return.
  return std::move(sst.strings);
}

Result<CellStyles> read_styles(std::string_view bytes) {
  std::vector<std::uint32_t> ids;
  std::unordered_map<std::uint32_t, std::string> codes;
  bool in_cell_xfs = false;
  RecordReader rd(bytes);
  for (;;) {
    VR_TRY(rec, rd.next());
    if (!rec) break;
    Cursor c{rec->data};
    if (rec->type == rt::BeginCellXFs) {
      in_cell_xfs = true;
    } else if (rec->type == rt::EndCellXFs) {
      in_cell_xfs = false;
    } else if (rec->type == rt::Fmt) {
      auto id = c.get<std::uint16_t>();
      auto code = c.wide();
      // A damaged format is skipped; a repeated id keeps the last code.
      if (c.ok) codes[id] = std::move(code);
    } else if (rec->type == rt::XF && in_cell_xfs) {
      c.get<std::uint16_t>();  // parent style
      // A cell's style is a position in this list, so a short record still adds an id, 0, to keep
      // later positions right.
      ids.push_back(c.get<std::uint16_t>());
    }
  }
  return make_cell_styles(ids, codes);
}

Status RecordStream::feed(std::string_view bytes, const std::function<bool(const Record&)>& on) {
  buf_.append(bytes);
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    Record r;
    std::uint32_t size = 0;
    std::string_view head = rest;
    if (!varint(head, 2, r.type) || !varint(head, 4, size)) {
      // Six bytes hold the longest header, two for the type and four for the size, so with that
      // many present a failure is damage.
      if (rest.size() < 6) break;  // the header may go on in the next bytes
      return fail("xlsb: truncated record");
    }
    if (size > kMaxRecord) return fail("xlsb: truncated record");
    if (head.size() < size) break;
    r.data = head.substr(0, size);
    // The offset just past this record: with 20 bytes buffered, 13 left after the header and a
    // size of 4, it is 11.
    pos = buf_.size() - head.size() + size;
    // The record points into buf_, so it is valid only during this call.
    if (!on(r)) {
      stopped_ = true;
      break;
    }
  }
  buf_.erase(0, pos);
  return {};
}

Status RecordStream::finish() const {
  // After a stop, leftover bytes are expected and no error.
  if (!stopped_ && !buf_.empty()) return fail("xlsb: truncated record");
  return {};
}

bool SheetRecords::on(const Record& rec) {
  Cursor c{rec.data};
  if (rec.type == rt::RowHdr) {
    row_ = c.get<std::uint32_t>();
    if (!c.ok || row_ >= kMaxRows) failed = true;
    return !failed;
  }
  // Relies on the cell types being numbered consecutively up to FmlaError.
  if (rec.type > rt::FmlaError || rec.type == rt::CellBlank) return true;
  const auto col = c.get<std::uint32_t>();
  const auto style = c.get<std::uint32_t>() & 0xFFFFFFu;
  if (!c.ok || col >= kMaxCols) return !(failed = true);
  CellValue v;
  switch (rec.type) {
    case rt::CellRk:
      v = styles_.number(rk_number(c.get<std::uint32_t>()), style);
      break;
    case rt::CellReal:
    case rt::FmlaNum:
      v = styles_.number(c.get<double>(), style);
      break;
    case rt::CellBool:
    case rt::FmlaBool:
      v = c.get<std::uint8_t>() != 0;
      break;
    case rt::CellError:
    case rt::FmlaError:
      v = error_from_code(c.get<std::uint8_t>()).value_or(CellError::Value);
      break;
    case rt::CellSt:
    case rt::FmlaString:
      v = c.wide();
      break;
    case rt::CellIsst: {
      auto i = c.get<std::uint32_t>();
      if (i >= sst_.size()) {
        (sst_cut_ ? cut : failed) = true;
        return false;
      }
      v = sst_[i];
      break;
    }
    default:
      return true;
  }
  if (!c.ok) return !(failed = true);
  if (budget_ && !budget_->take(v)) return !(cut = true);
  cells.push_back(Cell{row_, col, std::move(v)});
  if (cells.size() > kMaxSheetCells) failed = true;
  return !failed;
}

std::optional<std::vector<Cell>> read_sheet_cells(std::string_view bytes, const std::vector<std::string>& sst,
                                                  const CellStyles& styles) {
  SheetRecords sheet(sst, false, styles, nullptr);
  RecordStream records;
  // A stopped stream passes finish, so failed needs its own check.
  if (!records.feed(bytes, [&](const Record& r) { return sheet.on(r); }) || !records.finish() || sheet.failed)
    return std::nullopt;
  return std::move(sheet.cells);
}

}  // namespace varnel::assets::xlsb

/*
 * Digs the cells out of an xls file. read_capped loads the file, workbook_stream gathers the
 * scattered sectors of its workbook stream into one string, and read_biff_cells walks that
 * stream's records: first the globals for formats, shared strings and sheet offsets, then each
 * sheet's substream. The globals must come first, since a cell holds only indexes into the formats
 * and strings. Damage to the container gives no result, while damage to a record mostly costs just
 * the cell or string it belongs to.
 */
#include "assets/workbook_biff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <functional>
#include <vector>

#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace varnel::assets::biff {

namespace {

constexpr std::uint64_t kMaxXlsBytes = std::uint64_t{256} << 20;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;

// A chain of sectors through a table of next-sector links, cut to `size` (the whole chain
// without one); every link is followed at most once, so a looping table ends.
using SectorAt = std::function<std::string_view(std::uint32_t)>;
// Gives nothing when a link leaves the table, comes back to a visited sector or ends before
// `size`. A size of 5000 with 512-byte sectors takes ten sectors, 5120 bytes, and drops the last
// 120; the chain's end mark need not be reached then.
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

// The STRING record after a formula, with the CONTINUE records that carry the rest (each
// begins with its own width flag).
std::string string_result(Records& rs) {
  std::string out;
  // Records that define a shared formula, an array or a table may stand between a formula and its
  // text.
  for (auto r = rs.peek(); r && (r->type == rec::SharedFormula || r->type == rec::Array || r->type == rec::Table);
       r = rs.peek())
    rs.next();
  auto r = rs.peek();
  // Only peeked at, so a record of another type is left for the sheet walk to read.
  if (!r || r->type != rec::String) return out;
  rs.next();
  std::size_t left = le16(r->body, 0);
  bool wide = r->body.size() > 2 && (r->body[2] & 1);
  std::string_view b = r->body;
  std::size_t at = 3;
  for (;;) {
    // Counted in whole characters: a wide body of 11 bytes read from byte 3 holds four.
    const std::size_t fits = (b.size() > at ? b.size() - at : 0) / (wide ? 2 : 1);
    const std::size_t n = std::min(left, fits);
    append_chars(out, b, at, n, wide);
    left -= n;
    auto more = rs.peek();
    // A text whose continuation is missing is returned as far as it goes.
    if (left == 0 || !more || more->type != rec::Continue || more->body.empty()) return out;
    rs.next();
    b = more->body;
    wide = b[0] & 1;
    at = 1;
  }
}

// Bytes 6 to 13 hold the cached result. It is a double unless its last two bytes are 0xFFFF; then
// byte 6 tells the kind and byte 8 carries a boolean or an error code. A text lies in the records
// that follow, so that case moves `rs` forward.
std::optional<CellValue> formula_result(std::string_view b, Records& rs, const CellStyles& styles) {
  if (b.size() < 14) return std::nullopt;
  if (le16(b, 12) != 0xFFFF) {
    double v = 0;
    std::memcpy(&v, b.data() + 6, sizeof v);
    return styles.number(v, le16(b, 4));
  }
  switch (static_cast<unsigned char>(b[6])) {
    case 0:
      return CellValue(string_result(rs));
    case 1:
      return CellValue(b[8] != 0);
    case 2:
      if (auto e = error_from_code(static_cast<std::uint8_t>(b[8]))) return CellValue(*e);
      return std::nullopt;
    case 3:
      return CellValue();  // an empty text, shown as the other readers show one
    default:
      return std::nullopt;
  }
}

// The shared strings: the SST record and the CONTINUE records after it, where the
// characters of a string cut by a record's end go on after a width flag of their own.
class Parts {
 public:
  void add(std::string_view part) { parts_.push_back(part); }
  // Reads low byte first and tests for a part's end at each byte, so a number may straddle two
  // records: 34 at one's end and 12 at the next one's start give 0x1234.
  std::optional<std::uint32_t> number(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      if (!ready()) return std::nullopt;
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(parts_[part_][at_++])) << (8 * i);
    }
    return v;
  }
  // The count is 64-bit because four bytes per run plus a 32-bit extension length can exceed 32
  // bits.
  bool skip(std::uint64_t n) {
    while (n) {
      if (!ready()) return false;
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, parts_[part_].size() - at_));
      at_ += k;
      n -= k;
    }
    return true;
  }
  // Does not use ready(), because a part entered in the middle of a string starts with a width
  // flag that must be consumed. With five characters wanted and three narrow bytes left, it takes
  // those three, reads the flag of the next part and takes two more in that width.
  bool chars(std::string& out, std::size_t count, bool wide) {
    while (count) {
      if (part_ >= parts_.size()) return false;
      if (at_ >= parts_[part_].size()) {
        ++part_;
        if (part_ >= parts_.size() || parts_[part_].empty()) return false;
        at_ = 0;
        wide = parts_[part_][at_++] & 1;
        continue;
      }
      const std::size_t width = wide ? 2 : 1, n = std::min(count, (parts_[part_].size() - at_) / width);
      // A single byte left over in a wide part cannot make a character; going on would loop
      // forever.
      if (n == 0) return false;
      append_chars(out, parts_[part_], at_, n, wide);
      at_ += n * width;
      count -= n;
    }
    return true;
  }

 private:
  // Moves past used-up and empty parts without expecting a width flag, which is right between
  // strings and inside numbers.
  bool ready() {
    while (part_ < parts_.size() && at_ >= parts_[part_].size()) ++part_, at_ = 0;
    return part_ < parts_.size();
  }
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0, at_ = 0;
};

// Each string held to the budget; false once it is spent.
bool read_shared_strings(Parts& parts, std::vector<std::string>& out, CellBudget& budget) {
  // The first number is read only to get past it; the second is how many strings are stored.
  auto unique = parts.number(4).and_then([&](std::uint32_t) { return parts.number(4); });
  for (std::uint32_t i = 0; unique && i < *unique; ++i) {
    auto count = parts.number(2), flags = parts.number(1);
    if (!count || !flags) return true;
    // The order of the two reads matters, as the run count is stored before the extension length.
    // Both blocks lie after the characters and are skipped there: 2 runs and 10 extension bytes
    // make 18.
    const std::uint32_t runs = *flags & 8 ? parts.number(2).value_or(0) : 0,
                        ext = *flags & 4 ? parts.number(4).value_or(0) : 0;
    std::string text;
    if (!parts.chars(text, *count, *flags & 1)) return true;
    if (!budget.take_text(sizeof(std::string) + text.size())) return false;
    out.push_back(std::move(text));
    if (!parts.skip(std::uint64_t{runs} * 4 + ext)) return true;
  }
  return true;
}

// Bit 1 marks a signed 30-bit integer, otherwise the value is the upper part of a double whose low
// bits are zero; bit 0 asks for a division by 100. So 49383 is 12345 with both bits set and gives
// 123.45, and 0x3FF00000 gives 1.0.
CellValue rk_number(std::uint32_t rk, std::uint16_t xf, const CellStyles& styles) {
  double v = 0;
  if (rk & 2) {
    const std::int32_t whole = static_cast<std::int32_t>(rk) >> 2;
    // A whole number stays an integer only under a plain format; others go through the styles,
    // which need a double.
    if (!(rk & 1) && styles.kind(xf) == NumberKind::plain) return CellValue(std::int64_t{whole});
    v = whole;
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 1) v /= 100;
  return styles.number(v, xf);
}

// Turns one sheet's records into cells. It holds references only, so the styles, strings and sheet
// must outlive it.
struct SheetWalk {
  const CellStyles& styles;
  const std::vector<std::string>& strings;
  CellBudget* budget;  // null: formula cells only
  BiffSheet& sheet;
  bool cut = false;

  void put(std::uint32_t row, std::uint32_t col, CellValue v) {
    if (cut) return;
    // With a budget, each value is charged before it is stored and the first refusal cuts the
    // sheet for good. Without one, cells past the fixed limit are dropped and `cut` stays false.
    if (budget ? !budget->take(v) : sheet.cells.size() >= kMaxSheetCells) {
      cut = budget != nullptr;
      return;
    }
    sheet.cells.push_back(Cell{row, col, std::move(v)});
  }

  void record(const Record& r, Records& rs) {
    const std::string_view b = r.body;
    if (r.type == rec::Dimensions && b.size() >= 12) {
      // Widened before multiplying, as a 32-bit row bound times a 16-bit column bound can overflow
      // 32 bits.
      sheet.grid = std::uint64_t{le32(b, 4)} * le16(b, 10);
      return;
    }
    // Comes before the budget test because formula cells are wanted in both modes.
    if (r.type == rec::Formula && b.size() >= 4) {
      if (auto v = formula_result(b, rs, styles)) put(le16(b, 0), le16(b, 2), std::move(*v));
      return;
    }
    // The cell records below share a six-byte start: row, column and format index.
    if (!budget || b.size() < 6) return;
    const std::uint16_t row = le16(b, 0), col = le16(b, 2), xf = le16(b, 4);
    switch (r.type) {
      case rec::Number:
        if (b.size() >= 14) {
          double v = 0;
          std::memcpy(&v, b.data() + 6, sizeof v);
          put(row, col, styles.number(v, xf));
        }
        break;
      case rec::Rk:
        if (b.size() >= 10) put(row, col, rk_number(le32(b, 6), xf, styles));
        break;
      case rec::MulRk:
        // Each entry is a two-byte format index and a four-byte number, and the record's last two
        // bytes are no entry, hence the extra 2. A body of 18 bytes has entries at 4 and 10,
        // giving cells in `col` and the column after it.
        for (std::size_t at = 4, c = col; at + 6 + 2 <= b.size(); at += 6, ++c)
          put(row, static_cast<std::uint32_t>(c), rk_number(le32(b, at + 2), le16(b, at), styles));
        break;
      case rec::LabelSst:
        // An index past the strings that were read leaves the cell out.
        if (b.size() >= 10 && le32(b, 6) < strings.size()) put(row, col, CellValue(strings[le32(b, 6)]));
        break;
      case rec::Label:
      case rec::RString:
        if (b.size() >= 9) {
          std::string text;
          // The stored character count bounds the read, so formatting data behind an RString's
          // text is not taken as text.
          append_chars(text, b, 9, le16(b, 6), b[8] & 1);
          put(row, col, CellValue(std::move(text)));
        }
        break;
      case rec::BoolErr:
        if (b.size() >= 8) {
          // Byte 7 tells whether byte 6 is a boolean or an error code.
          if (b[7] == 0)
            put(row, col, CellValue(b[6] != 0));
          else if (auto e = error_from_code(static_cast<std::uint8_t>(b[6])))
            put(row, col, CellValue(*e));
        }
        break;
      default:
        break;
    }
  }
};

}  // namespace

std::optional<std::string> read_capped(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The open descriptor is examined, not the path, so the type and size belong to the file that is
  // read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxXlsBytes) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t k = ::read(fd.get(), out.data() + done, out.size() - done);
    if (k < 0 && errno == EINTR) continue;
    // End of file before the stated size, as when the file shrinks meanwhile, gives nothing
    // instead of a zero-filled tail.
    if (k <= 0) return std::nullopt;
    done += static_cast<std::size_t>(k);
  }
  return out;
}

// Reads the file as a compound file: a header, then numbered sectors linked by an allocation table
// (FAT). It builds the FAT, follows the directory's chain to find the workbook stream, and joins
// that stream's own chain.
std::optional<std::string> workbook_stream(std::string_view f) {
  if (f.size() < 512 || f.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return std::nullopt;
  // Sizes are stored as powers of two: a shift of 9 means 512 bytes. The limits keep the shifts
  // below and the steps through a sector in range.
  const unsigned shift = le16(f, 0x1E), mini_shift = le16(f, 0x20);
  if (shift < 7 || shift > 16 || mini_shift > shift) return std::nullopt;
  const std::size_t ssz = std::size_t{1} << shift, msz = std::size_t{1} << mini_shift;
  // A last sector that is not full still counts: with 512-byte sectors a file of 1537 bytes has
  // three, the third one byte long.
  const std::size_t sectors = (f.size() - 1) / ssz;  // after the header sector
  auto sector = [&](std::uint32_t s) -> std::string_view {
    // Keeps the substr start inside the file, where it would otherwise throw.
    if (s >= sectors) return {};
    return f.substr((std::size_t{s} + 1) * ssz, ssz);
  };
  // The FAT's own sectors: 109 in the header, the rest in a chain of DIFAT sectors.
  std::vector<std::uint32_t> fat_sectors;
  fat_sectors.reserve(109);
  for (std::size_t i = 0; i < 109; ++i) fat_sectors.push_back(le32(f, 0x4C + 4 * i));
  std::uint32_t difat = le32(f, 0x44);
  // End marks are larger than any sector number and stop the loop; the hop count stops a chain
  // that loops.
  for (std::size_t hops = 0; difat < sectors && hops < sectors; ++hops) {
    std::string_view d = sector(difat);
    // The last four bytes are the link to the next such sector, so one of 512 bytes lists 127.
    for (std::size_t i = 0; i + 4 < ssz; i += 4) fat_sectors.push_back(le32(d, i));
    difat = le32(d, ssz - 4);
  }
  const std::uint32_t fat_count = le32(f, 0x2C);
  std::vector<std::uint32_t> fat;
  // The header's count leaves out the unused slots at the end of the list.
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
    // Names are stored in two-byte units; the low byte is enough here, as the names looked for are
    // ASCII.
    for (std::size_t i = 0; i + 2 <= name_bytes && i < 62 && e[i] != '\0'; i += 2)
      name.push_back(static_cast<char>(e[i]));
    const auto type = static_cast<unsigned char>(e[0x42]);
    std::pair<std::uint32_t, std::uint64_t> where{le32(e, 0x74), le32(e, 0x78)};
    if (type == 5) root = where;
    if (type == 2 && (name == "Workbook" || name == "Book") && !book) book = where;
  }
  if (!book) return std::nullopt;
  // The header's cutoff tells where a stream lies: from that size on in ordinary sectors, below it
  // in the mini stream.
  if (book->second >= le32(f, 0x38)) return follow_chain(fat, book->first, book->second, sector);
  // A small stream lies in the mini stream, in mini sectors chained by the mini FAT.
  if (!root) return std::nullopt;
  auto mini_fat_bytes = follow_chain(fat, le32(f, 0x3C), std::uint64_t{le32(f, 0x40)} * ssz, sector);
  // The root entry's start and size describe the mini stream itself, which is chained through the
  // ordinary FAT.
  auto mini_stream = follow_chain(fat, root->first, root->second, sector);
  if (!mini_fat_bytes || !mini_stream) return std::nullopt;
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t j = 0; j + 4 <= mini_fat_bytes->size(); j += 4) mini_fat.push_back(le32(*mini_fat_bytes, j));
  return follow_chain(mini_fat, book->first, book->second, [&](std::uint32_t s) -> std::string_view {
    // With 64-byte mini sectors, number 3 is bytes 192 to 255; one reaching past the stream's end
    // breaks the chain.
    if ((std::size_t{s} + 1) * msz > mini_stream->size()) return {};
    return std::string_view(*mini_stream).substr(std::size_t{s} * msz, msz);
  });
}

// `at` counts bytes and `count` counts stored characters; text that runs past the body ends there.
// A narrow byte is its own code point, U+0000 to U+00FF.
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
          // A surrogate pair uses up two of `count`: D83D DE00 becomes U+1F600.
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
      // A surrogate without its partner becomes the replacement character.
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    }
    utf8::append(out, u);
  }
}

// Without a budget only formula cells and grid sizes are gathered, and `cut` is never set. The
// shared strings are kept as views into `stream` until they are read.
std::optional<BiffBook> read_biff_cells(std::string_view stream, CellBudget* budget) {
  std::vector<std::uint32_t> xf_formats;
  std::unordered_map<std::uint32_t, std::string> codes;
  std::vector<std::pair<std::uint32_t, std::size_t>> starts;  // each sheet's substream, by its offset
  BiffBook book;
  Parts sst;
  Records globals(stream, 0, stream.size());
  // Only BIFF8 (version 0x0600) lays its strings out as read here.
  if (auto bof = globals.peek(); !bof || bof->type != rec::Bof || le16(bof->body, 0) != 0x0600) return std::nullopt;
  bool in_sst = false;
  while (auto r = globals.next()) {
    // A CONTINUE record belongs to the strings only while nothing else has come between.
    in_sst = r->type == rec::Sst || (in_sst && r->type == rec::Continue);
    if (in_sst && budget) sst.add(r->body);
    if (r->type == rec::Xf && r->body.size() >= 4) xf_formats.push_back(le16(r->body, 2));
    if (r->type == rec::Format && r->body.size() >= 5) {
      std::string code;
      append_chars(code, r->body, 5, le16(r->body, 2), r->body[4] & 1);
      codes[le16(r->body, 0)] = std::move(code);
    }
    if (r->type == rec::BoundSheet && r->body.size() >= 8) {
      std::string name;
      append_chars(name, r->body, 8, static_cast<unsigned char>(r->body[6]), r->body[7] & 1);
      // The sheet's index travels with its offset, so sorting by offset leaves the sheets in their
      // listed order.
      starts.emplace_back(le32(r->body, 0), book.sheets.size());
      book.sheets.push_back(BiffSheet{std::move(name), 0, {}});
    }
  }
  // Made after the whole globals walk, when every format index and code is known.
  const CellStyles styles = make_cell_styles(xf_formats, codes);
  std::vector<std::string> strings;
  // If the strings alone spend the budget, the sheets keep their names but get no cells.
  if (budget && !read_shared_strings(sst, strings, *budget)) book.cut = true;
  // Each substream ends where the next begins, so no byte is read twice.
  std::sort(starts.begin(), starts.end());
  for (std::size_t k = 0; k < starts.size() && !book.cut; ++k) {
    // Offsets 2000 and 5000 in a stream of 9000 bytes give the ranges 2000 to 5000 and 5000 to
    // 9000.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : stream.size();
    // `book.sheets` must not grow from here on, as the walk holds a reference into it.
    SheetWalk walk{styles, strings, budget, book.sheets[starts[k].second]};
    Records rs(stream, starts[k].first, end);
    while (auto r = rs.next()) walk.record(*r, rs);
    book.cut = walk.cut;
  }
  return book;
}

}  // namespace varnel::assets::biff

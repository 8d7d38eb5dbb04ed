// The BIFF8 side of legacy workbooks, read from the file itself: the Workbook stream of
// the compound document, its records one at a time, and the strings they hold.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/workbook_formats.hpp"

namespace varnel::assets::biff {

inline std::uint16_t le16(std::string_view b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                                         (static_cast<unsigned char>(b[at + 1]) << 8))
                            : 0;
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// The whole file when it is a regular file of at most 256 MiB.
std::optional<std::string> read_capped(const std::string& path);
// The Workbook (or Book) stream of a compound document; nullopt when it is not one or
// its tables do not lead to the stream.
std::optional<std::string> workbook_stream(std::string_view file);

namespace rec {
constexpr std::uint16_t Formula = 0x0006, Eof = 0x000A, Continue = 0x003C, BoundSheet = 0x0085, BoolErr = 0x0205,
                        String = 0x0207, Xf = 0x00E0, Format = 0x041E, Bof = 0x0809, SharedFormula = 0x04BC,
                        Array = 0x0221, Table = 0x0236, Dimensions = 0x0200, Number = 0x0203, Label = 0x0204,
                        Rk = 0x027E, MulRk = 0x00BD, LabelSst = 0x00FD, Sst = 0x00FC, RString = 0x00D6;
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
void append_chars(std::string& out, std::string_view b, std::size_t at, std::size_t count, bool wide);

// A sheet as its records give it: its name, the cells of the grid from A1 to its last
// used row and column (its DIMENSIONS record), and its cells.
struct BiffSheet {
  std::string name;
  std::uint64_t grid = 0;
  std::vector<Cell> cells;
};
struct BiffBook {
  std::vector<BiffSheet> sheets;  // in the workbook's order
  bool cut = false;               // cells were left out to keep to the budget
};
// The sheets of a BIFF8 Workbook stream (nullopt for another version): with a budget,
// every cell the records hold, the shared strings and cells held to it; without, the
// cached results of formula cells only.
std::optional<BiffBook> read_biff_cells(std::string_view stream, CellBudget* budget);

}  // namespace varnel::assets::biff

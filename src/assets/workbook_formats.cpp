/*
 * Decides what a stored number means from its cell style, reads error names, error codes and A1
 * references, and keeps the memory budget of a workbook being read. make_cell_styles turns format
 * ids into kinds once, through format_code_kind or builtin_format_kind, and CellStyles::number
 * then wraps each value by its style index. CellBudget is the one part with changing state: hold
 * and take both draw on the same remaining bytes, and once a charge fails, later cells are refused
 * too.
 */
#include "assets/workbook_formats.hpp"

#include <cctype>

#include "assets/documents.hpp"

namespace varnel::assets {

// A refusal also empties the budget, so a smaller cell that would have fitted cannot slip in after
// a larger one was left out.
bool CellBudget::take_text(std::size_t bytes) {
  if (bytes > left_) {
    left_ = 0;
    return false;
  }
  left_ -= bytes;
  return true;
}

bool CellBudget::hold(const CellValue& v) {
  // The cell, the text's pointers to it while sorting, and a text's own bytes.
  std::size_t bytes = sizeof(Cell) + 2 * sizeof(void*);
  // Shorter texts are taken to fit inside the string object, which sizeof(Cell) already counts;
  // longer ones add their bytes and the terminator.
  if (const auto* text = std::get_if<std::string>(&v); text && text->size() >= 16) bytes += text->size() + 1;
  return take_text(bytes);
}

bool CellBudget::take(const CellValue& v) {
  if (shown_ > kTextFileCap) return false;
  // The clock is read once a run of cells, so a deadline costs the readers nothing.
  if (deadline_ != kNoDeadline && (++cells_ & 1023u) == 0 && std::chrono::steady_clock::now() >= deadline_) {
    // Emptying the budget makes the stop permanent: the clock is not read again for the next 1023
    // cells, but hold refuses them.
    left_ = 0;
    return false;
  }
  // Each cell writes at least its text and one separator or line feed.
  const auto* text = std::get_if<std::string>(&v);
  // A text of three bytes adds 4 and a number adds 2, whatever its real length, so the sum stays a
  // low estimate.
  shown_ += (text ? text->size() : 1) + 1;
  return hold(v);
}

NumberKind builtin_format_kind(std::uint32_t id) {
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) return NumberKind::date_time;
  if (id == 46) return NumberKind::duration;
  return NumberKind::plain;
}

// Scans the code once and returns at the first elapsed-time bracket; a date letter merely sets a
// flag, because such a bracket may still follow. "yyyy-mm-dd" is a date-time, "[h]:mm" a duration,
// and "[Red]0.00" is plain.
NumberKind format_code_kind(std::string_view code) {
  // Only the first section decides; quoted text, escapes and bracketed colours or
  // conditions do not count. [h], [m] or [s] make an elapsed time.
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      auto end = code.find('"', i + 1);
      // An unclosed quote or bracket ends the scan, and what was found before it decides.
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    // The character after any of these is literal, padding or fill, so the d in "0_d" does not
    // make a date.
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string_view in = code.substr(i + 1, end - i - 1);
      if (!in.empty() &&
          (in[0] == 'h' || in[0] == 'H' || in[0] == 'm' || in[0] == 'M' || in[0] == 's' || in[0] == 'S') &&
          in.find_first_not_of(in[0]) == std::string_view::npos)
        return NumberKind::duration;
      i = end;
      continue;
    }
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'd':
      case 'm':
      case 'y':
      case 'h':
      case 's':
        date = true;
        break;
      case 'g':  // "General"
        if (code.substr(i).size() >= 7) {
          std::string w(code.substr(i, 7));
          for (auto& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (w == "general") i += 6;
        }
        break;
      default:
        break;
    }
  }
  return date ? NumberKind::date_time : NumberKind::plain;
}

// A style index past the table counts as plain, so the value comes back as an ordinary double.
CellValue CellStyles::number(double v, std::uint32_t style) const {
  switch (kind(style)) {
    case NumberKind::date_time:
      return CellDateTime{v};
    case NumberKind::duration:
      return CellDuration{v};
    case NumberKind::plain:
      break;
  }
  return v;
}

CellStyles make_cell_styles(const std::vector<std::uint32_t>& xf_format_ids,
                            const std::unordered_map<std::uint32_t, std::string>& custom_codes) {
  CellStyles s;
  s.kinds.reserve(xf_format_ids.size());
  // One kind is pushed for each id, in order, because cells refer to styles by position. The
  // file's own code wins over the built-in meaning: ids 0, 14 and 164, with 164 defined as
  // "[h]:mm", give plain, date_time and duration.
  for (auto id : xf_format_ids) {
    auto it = custom_codes.find(id);
    s.kinds.push_back(it != custom_codes.end() ? format_code_kind(it->second) : builtin_format_kind(id));
  }
  return s;
}

std::optional<CellError> error_from_text(std::string_view t) {
  if (t == "#DIV/0!") return CellError::Div0;
  if (t == "#N/A") return CellError::NA;
  if (t == "#NAME?") return CellError::Name;
  if (t == "#NULL!") return CellError::Null;
  if (t == "#NUM!") return CellError::Num;
  if (t == "#REF!") return CellError::Ref;
  if (t == "#VALUE!") return CellError::Value;
  if (t == "#GETTING_DATA") return CellError::GettingData;
  return std::nullopt;
}

// Zero is a real error code here, so callers must know that the cell holds an error before asking.
std::optional<CellError> error_from_code(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return CellError::Null;
    case 0x07:
      return CellError::Div0;
    case 0x0F:
      return CellError::Value;
    case 0x17:
      return CellError::Ref;
    case 0x1D:
      return CellError::Name;
    case 0x24:
      return CellError::Num;
    case 0x2A:
      return CellError::NA;
    case 0x2B:
      return CellError::GettingData;
    default:
      return std::nullopt;
  }
}

// Column letters count in base 26 with A as 1, so "AB12" gives 1 * 26 + 2 = 28, stored as column
// 27 and row 11. The limits are checked after each character, which keeps long input from
// overflowing. row and col are written on success alone, and "$A$1" or "A1:B2" is refused.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0, r = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    c = c * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (c > kMaxCols) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > kMaxRows) return false;
  }
  // Rows count from 1 in the text; row 0 would wrap around in the subtraction below.
  if (r == 0) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

}  // namespace varnel::assets

// The patch text format ("*** Begin Patch" ... "*** End Patch" with Add, Update and
// Delete sections) and exact hunk placement. Pure functions: no file is touched.
#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace varnel::tools {

struct HunkLine {
  char kind;  // ' ' context, '-' removed, '+' added
  std::string text;
};
using Hunk = std::vector<HunkLine>;

struct PatchAdd {
  std::string path;
  std::string contents;
};
struct PatchUpdate {
  std::string path;
  std::vector<Hunk> hunks;
};
struct PatchDelete {
  std::string path;
};
using PatchOp = std::variant<PatchAdd, PatchUpdate, PatchDelete>;

Result<std::vector<PatchOp>> parse_patch(std::string_view text);
// The hunk placed exactly once in `content`, or why not.
Result<std::string> apply_hunk(std::string_view content, const Hunk& hunk);

}  // namespace varnel::tools

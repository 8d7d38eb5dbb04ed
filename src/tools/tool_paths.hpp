// The file tools' one path policy: resolution of tool arguments against the call's
// workspace folder, the inside-the-workspace test of the writing tools, the folders no
// tool writes (the repository's and the app's own machinery), the app's private files
// no tool opens, and the spill of long tool outputs. Stateless but for the thread's spill
// mask; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::tools {

inline constexpr std::size_t kSpillThreshold = 12000;

// Relative paths are joined to the workspace. A path with a NUL byte is refused, and so
// is every path whose real path is one of the app's private files. With `restrict_to_workspace` (the writing tools) a
// path that leaves the workspace by its text or by its real path (a link anywhere on
// it, the last one included) is refused with the "Write denied" text, and so is one in
// the workspace's `.git` or protected `.varnel` areas or in the per-user data folder.
Result<std::string> resolve_tool_path(std::string_view path, const std::optional<std::string>& workspace,
                                      bool restrict_to_workspace);

// The refusal of a path text that holds a NUL byte: the system would read the name only
// up to it, so it is judged as a whole or not at all.
inline constexpr std::string_view kNulInPath = "path must not contain NUL bytes.";

// A path a tool only reads or hands on: refused when it holds a NUL or is one of the
// app's private files (by what it is, through any link, /proc of the app's own processes
// included). Relative paths count from the workspace.
Status judge_read_path(std::string_view path, const std::optional<std::string>& workspace);

// The refusal of one of the app's private files, `path` as it was asked for: the one
// text of every road that can reach a file (the file tools, the embedded browser).
std::string private_denied(std::string_view path);

// The folder argument of the listing and search tools (tool_folder_arg), refused when it
// is one of the app's private files.
Result<std::string> resolve_tool_folder(const std::optional<std::string>& given,
                                        const std::optional<std::string>& workspace);

// True when a listed or found file must not be shown: its real path is private.
bool hidden_from_tools(std::string_view path);

// Drops the lines of a search or file-list output (one "path" or "path:..." per line)
// that name a private file below `root`, the folder the search was run in.
std::string drop_hidden_lines(std::string_view output, std::string_view root);

// True when `path` lies inside `workspace` both by its normalised text and by the real
// path of its longest existing prefix.
bool is_inside_workspace(std::string_view path, std::string_view workspace);

// Folder argument of the listing and search tools: relative values count from the
// workspace, absent ones are the workspace itself, else ".".
std::string tool_folder_arg(const std::optional<std::string>& given, const std::optional<std::string>& workspace);

// An output past kSpillThreshold is saved whole (mode 0600) in the tool-outputs folder and
// shortened to its head and a pointer to the file; the saved text has this thread's
// SpillMask values masked.
std::string spill_large_tool_output(std::string output);

// The secret values a spilled output must not keep in clear, for the calls made on this
// thread while it lives (a flow step's stored credentials). Scopes nest; the innermost
// holds.
class SpillMask {
 public:
  explicit SpillMask(std::vector<std::string> secrets);
  ~SpillMask();
  SpillMask(const SpillMask&) = delete;
  SpillMask& operator=(const SpillMask&) = delete;

 private:
  std::vector<std::string> secrets_;
  const std::vector<std::string>* previous_;
};

}  // namespace varnel::tools

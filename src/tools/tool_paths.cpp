/*
 * Decides which file paths agent tools may touch, and shortens tool outputs too long to hand back
 * whole. A path argument is joined to the workspace and then judged: writers face the workspace,
 * data-folder and machinery tests, readers the private-file test. Judging follows links to the
 * real path, but the caller gets back the joined text. Search output is filtered line by line to
 * drop private files. A long output is saved in full after the values of the thread's innermost
 * SpillMask are masked, and its head is returned with a pointer to the file.
 */
#include "tools/tool_paths.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "core/fnv.hpp"
#include "core/secret_mask.hpp"
#include "platform/files.hpp"
#include "platform/path_policy.hpp"
#include "platform/paths.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// Folds "." and ".." by text alone, without touching the disk: "/ws/a/../b" gives "/", "ws", "b".
// The root is never popped, so "/../x" gives "/", "x". The empty part a trailing slash leaves is
// dropped, so "/ws/" and "/ws" compare equal.
std::vector<std::string> text_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Compares whole components, not characters, so "/ws2/f" does not count as lying under "/ws".
// Equal lists count as inside.
bool leading_run(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return false;
  return true;
}

// The real path of the longest existing prefix, with the rest appended lexically.
fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

std::string denied(std::string_view path, std::string_view ws) {
  return fmt::format("🛡️ Write denied: path '{}' is outside workspace '{}'. Use a relative path.", path, ws);
}

std::string machinery_denied(std::string_view path) {
  return fmt::format(
      "🛡️ Write denied: '{}' belongs to the repository's or the app's own machinery (.git, .varnel, the app's "
      "data "
      "folder); the agent's tools do not write there.",
      path);
}

// The workspace's .varnel folders the agent may write: its own notes, logs and caches,
// which the app only shows back to the model. Everything else there is trusted later
// (state, snapshots, checks, ledgers, plugins, tools, skills, flows, rules, run profiles).
bool writable_app_area(std::string_view name) { return name == "brain" || name == "logs" || name == "url_cache"; }

// Matches names at any depth, so a nested repository's .git is refused too.
// ".varnel/brain/note.md" passes, while ".varnel/brain" itself and ".varnel/state/x" do not. The
// loop goes on after an allowed area, so ".varnel/brain/.git/x" is still refused.
bool in_machinery(const fs::path& rel) {
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (*it == ".git") return true;
    if (*it == ".varnel") {
      auto next = std::next(it);
      if (next == rel.end() || std::next(next) == rel.end() || !writable_app_area(next->string())) return true;
    }
  }
  return false;
}

// `target` is what gets judged; `shown` is the caller's own spelling and appears just in the
// refusals. Without a workspace, the private-file and data-folder tests still apply.
Status check_write_target(std::string_view shown, const std::string& target, const std::optional<std::string>& ws) {
  const fs::path real = platform::real_path(target);
  if (platform::is_app_private_file(target)) return fail(private_denied(shown));
  const fs::path data = platform::real_path(platform::data_dir());
  std::optional<fs::path> real_ws;
  if (ws) real_ws = platform::real_path(*ws);
  if (real_ws && !platform::real_path_within(real, *real_ws)) return fail(denied(shown, *ws));
  // The data folder is closed to writes unless the workspace itself lies in it. In that case the
  // test above has already confined the target to the workspace.
  if (platform::real_path_within(real, data) && !(real_ws && platform::real_path_within(*real_ws, data)))
    return fail(machinery_denied(shown));
  // Both sides are real paths, so a link "/ws/notes" that points at "/ws/.git" is judged as
  // ".git".
  if (real_ws && in_machinery(real.lexically_relative(*real_ws))) return fail(machinery_denied(shown));
  return {};
}

}  // namespace

std::string private_denied(std::string_view path) {
  return fmt::format("🛡️ Access denied: '{}' is one of the app's own private files; tools do not open it.", path);
}

// Both tests are needed. "/ws/../etc/f" already fails by its text; "/ws/link/f", with link
// pointing at /etc, passes by its text and fails by its real path.
bool is_inside_workspace(std::string_view path, std::string_view workspace) {
  if (!leading_run(text_components(fs::path(workspace)), text_components(fs::path(path)))) return false;
  return leading_run(text_components(real_path(fs::path(workspace))), text_components(real_path(fs::path(path))));
}

Result<std::string> resolve_tool_path(std::string_view path, const std::optional<std::string>& workspace,
                                      bool restrict_to_workspace) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPath));
  fs::path p{std::string(path)};
  // An absolute path is kept as given and not joined. Without a workspace a relative one is also
  // kept, and so counts from the process's current directory.
  std::string joined = p.is_absolute() || !workspace ? std::string(path) : (fs::path(*workspace) / p).string();
  if (restrict_to_workspace) {
    if (workspace && !is_inside_workspace(joined, *workspace)) return fail(denied(path, *workspace));
    VR_CHECK(check_write_target(path, joined, workspace));
  } else if (platform::is_app_private_file(joined)) {
    return fail(private_denied(path));
  }
  return joined;
}

Status judge_read_path(std::string_view path, const std::optional<std::string>& workspace) {
  VR_TRY(joined, resolve_tool_path(path, workspace, false));
  (void)joined;
  return {};
}

std::string tool_folder_arg(const std::optional<std::string>& given, const std::optional<std::string>& workspace) {
  if (!given) return workspace ? *workspace : std::string(".");
  if (!workspace || fs::path(*given).is_absolute()) return *given;
  return (fs::path(*workspace) / *given).string();
}

Result<std::string> resolve_tool_folder(const std::optional<std::string>& given,
                                        const std::optional<std::string>& workspace) {
  std::string folder = tool_folder_arg(given, workspace);
  if (platform::is_app_private_file(folder)) return fail(private_denied(folder));
  return folder;
}

bool hidden_from_tools(std::string_view path) { return platform::is_app_private_file(fs::path(std::string(path))); }

std::string drop_hidden_lines(std::string_view output, std::string_view root) {
  const fs::path real_root = platform::real_path(fs::path(std::string(root)));
  // A private file below the root shows under the root as it was given.
  std::vector<std::string> shown;
  for (const auto& p : platform::app_private_paths())
    if (platform::real_path_within(p, real_root)) {
      // When the root is itself a private path, the relative path is "." and the root's own
      // spelling is what lines will show.
      auto rel = p.lexically_relative(real_root);
      shown.push_back(rel.empty() || rel == "." ? std::string(root) : (fs::path(std::string(root)) / rel).string());
    }
  const auto private_ids = platform::app_private_file_ids();
  // Another name of a private file (a hard link) is found by identity: the line's file is
  // the text before one of its colons that names an existing file.
  auto same_as_private = [&](std::string_view line) {
    for (std::size_t end = 0; end != std::string_view::npos;) {
      // File names may hold colons, so longer and longer prefixes are tried: "a:b.txt:12:hit"
      // tries "a", then "a:b.txt". The first one that exists decides. With no colon left, the
      // whole line is tried without its line break.
      end = line.find(':', end + 1);
      std::string name(line.substr(0, end == std::string_view::npos ? line.find_last_not_of("\r\n") + 1 : end));
      struct stat st {};
      if (name.empty() || ::stat(name.c_str(), &st) != 0) continue;
      return S_ISREG(st.st_mode) && private_ids.contains({st.st_dev, st.st_ino});
    }
    return false;
  };
  if (shown.empty() && private_ids.empty()) return std::string(output);
  std::string out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    // Each line keeps its line break, so the lines that stay are copied byte for byte.
    auto lf = output.find('\n', pos);
    std::string_view line = output.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf + 1 - pos);
    pos = lf == std::string_view::npos ? output.size() : lf + 1;
    bool hide = false;
    // The character after the match must end the name or enter a folder: with "/ws/key" private,
    // "/ws/key:3:x" and "/ws/key/a" are dropped and "/ws/key.pub" stays.
    for (const auto& s : shown)
      if (line.starts_with(s) &&
          (line.size() == s.size() || std::string_view(":/\r\n").find(line[s.size()]) != std::string_view::npos))
        hide = true;
    if (!hide && !same_as_private(line)) out.append(line);
  }
  return out;
}

namespace {

thread_local const std::vector<std::string>* t_spill_mask = nullptr;

}  // namespace

// The thread's pointer refers to this object's own vector, so scopes must end on the thread that
// opened them, in reverse order.
SpillMask::SpillMask(std::vector<std::string> secrets) : secrets_(std::move(secrets)), previous_(t_spill_mask) {
  t_spill_mask = &secrets_;
}
SpillMask::~SpillMask() { t_spill_mask = previous_; }

std::string spill_large_tool_output(std::string output) {
  if (output.size() <= kSpillThreshold) return output;
  fs::path dir = platform::data_dir() / "tool_outputs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The file outlives the call and is readable by any tool later: it keeps no secret in
  // clear and is the user's alone.
  const std::string kept = t_spill_mask ? redact_secret_values(output, *t_spill_mask) : output;
  // The name is the hash of the masked text, so saving the same text again lands on the same file.
  fs::path file = dir / (fnv1a_hex(kept) + ".txt");
  auto saved = platform::write_file_atomic(file, kept, fs::perms::owner_read | fs::perms::owner_write);
  // Moves the cut past UTF-8 continuation bytes (10xxxxxx) so that no character is split: with "é"
  // in bytes 11999 and 12000, the head ends at 12001. It is then cut back to its last line break,
  // if it has one.
  std::size_t end = kSpillThreshold;
  while (end < output.size() && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) ++end;
  std::string_view head(output.data(), end);
  if (auto lf = head.rfind('\n'); lf != std::string_view::npos) head = head.substr(0, lf);
  // A file that is not there is not offered to be read (a full disk, a folder in the way).
  if (!saved)
    return fmt::format("{}\n\n[Full output ({} chars) could not be saved: {}. Only the part above is shown.]", head,
                       output.size(), saved.error());
  return fmt::format(
      "{}\n\n[Full output ({} chars) saved to: {}\nUse read_file with start_line/end_line to view specific sections.]",
      head, output.size(), file.string());
}

}  // namespace varnel::tools

#include "sandbox/git_tag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/result.hpp"
#include "platform/files.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_files.hpp"

namespace fs = std::filesystem;

namespace varnel::sandbox {
namespace {

bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// What the tag step reads of git's files, each a file git writes small: HEAD and a loose
// ref hold an id or "ref: <name>"; a config git reads whole; packed-refs one line a ref.
// Past its cap a file is left to git.
constexpr std::size_t kRefFileCap = 4096;
constexpr std::size_t kConfigCap = std::size_t{1} << 20;
constexpr std::size_t kPackedRefsCap = std::size_t{32} << 20;

// The id packed-refs lists for `ref`, as written there; an error when the file cannot be
// read whole, so that git, which reads it, decides.
Result<std::optional<std::string>> packed_id(const fs::path& git_dir, std::string_view ref) {
  VR_TRY(packed, platform::read_regular_file(git_dir / "packed-refs", kPackedRefsCap));
  if (!packed) return std::optional<std::string>{};
  std::istringstream lines(*packed);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    if (line.empty() || line[0] == '#' || line[0] == '^' || sp == std::string::npos) continue;
    if (utf8::trim(std::string_view(line).substr(sp + 1)) == ref) return std::optional(line.substr(0, sp));
  }
  return std::optional<std::string>{};
}

// The id a ref names: its loose file first, as git reads it, then packed-refs.
std::optional<std::string> ref_target(const fs::path& git_dir, std::string_view ref) {
  auto loose = platform::read_regular_file(git_dir / std::string(ref), kRefFileCap);
  if (!loose) return std::nullopt;
  std::optional<std::string> id;
  if (*loose) {
    id = std::string(utf8::trim(**loose));
  } else if (auto packed = packed_id(git_dir, ref)) {
    id = *packed;
  }
  if (id && is_object_id(*id)) return id;
  return std::nullopt;
}

// A reference-transaction hook sees every ref git writes; one that may be set (in the
// repository or a hooks path of any config) keeps the tag git's.
bool hook_may_run(const fs::path& git_dir) {
  std::error_code ec;
  if (fs::exists(git_dir / "hooks" / "reference-transaction", ec)) return true;
  std::vector<fs::path> configs{git_dir / "config"};
  if (const char* g = std::getenv("GIT_CONFIG_GLOBAL")) {
    configs.emplace_back(g);
  } else if (const char* home = std::getenv("HOME")) {
    configs.push_back(fs::path(home) / ".gitconfig");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    configs.push_back((xdg && *xdg ? fs::path(xdg) : fs::path(home) / ".config") / "git" / "config");
  }
  if (!std::getenv("GIT_CONFIG_NOSYSTEM")) configs.emplace_back("/etc/gitconfig");
  // A config that cannot be read whole may name one.
  for (const auto& c : configs) {
    auto text = platform::read_regular_file(c, kConfigCap);
    if (!text || (*text && ascii_lower(**text).find("hookspath") != std::string::npos)) return true;
  }
  return false;
}

}  // namespace

bool git_accepts_ref_name(std::string_view ref) {
  if (ref.empty() || ref == "@" || ref.find('/') == std::string_view::npos) return false;
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos) return false;
  if (ref.back() == '.') return false;
  for (char ch : ref) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view(" ~^:?*[\\").find(ch) != std::string_view::npos) return false;
  }
  // Each "/"-piece: not empty (no leading, trailing or doubled slash), no leading dot, no ".lock" end.
  for (std::size_t start = 0;;) {
    const auto end = std::min(ref.find('/', start), ref.size());
    const auto piece = ref.substr(start, end - start);
    if (piece.empty() || piece.front() == '.' || piece.ends_with(".lock")) return false;
    if (end == ref.size()) return true;
    start = end + 1;
  }
}

TagWrite tag_head_in_place(const fs::path& workspace, std::string_view tag) {
  if (std::getenv("GIT_DIR") || std::getenv("GIT_COMMON_DIR")) return TagWrite::AskGit;
  const fs::path git_dir = workspace / ".git";
  std::error_code ec;
  // git follows such a link too, so asking it would write into the folder the link names.
  if (fs::is_symlink(fs::symlink_status(git_dir / "refs", ec)) ||
      fs::is_symlink(fs::symlink_status(git_dir / "refs" / "tags", ec)))
    return TagWrite::Declined;
  if (!fs::is_directory(fs::symlink_status(git_dir, ec)) || fs::exists(git_dir / "reftable", ec) ||
      fs::exists(git_dir / "commondir", ec) || hook_may_run(git_dir))
    return TagWrite::AskGit;
  auto head = platform::read_regular_file(git_dir / "HEAD", kRefFileCap);
  if (!head || !*head) return TagWrite::AskGit;
  std::string_view h = utf8::trim(**head);
  std::optional<std::string> id;
  if (h.starts_with("ref: ")) {
    id = ref_target(git_dir, utf8::trim(h.substr(5)));
  } else if (is_object_id(h)) {
    id = std::string(h);
  }
  if (!id) return TagWrite::AskGit;

  const std::string ref = "refs/tags/" + std::string(tag);
  if (!git_accepts_ref_name(ref)) return TagWrite::AskGit;
  const fs::path target = git_dir / ref;
  if (fs::exists(fs::symlink_status(target, ec))) return TagWrite::Exists;
  auto packed = packed_id(git_dir, ref);
  if (!packed) return TagWrite::AskGit;
  if (*packed) return TagWrite::Exists;
  // Beneath the workspace, no link followed on the way, under git's own lock name: a writer
  // that holds it (or a crash that left it) makes us step aside.
  const std::string name = ".git/" + ref, lock = name + ".lock";
  auto held = platform::open_workspace_file(workspace, lock, O_WRONLY | O_CREAT | O_EXCL, 0666, platform::AtLink::Skip);
  if (!held) return TagWrite::AskGit;
  const bool written = platform::write_all(held->get(), *id + "\n") == 0 && ::close(held->release()) == 0 &&
                       platform::rename_workspace_file(workspace, lock, name);
  if (!written) {
    (void)platform::remove_workspace_file(workspace, lock);
    return TagWrite::AskGit;
  }
  return TagWrite::Written;
}

}  // namespace varnel::sandbox

#include "checkpoint/shadow_repo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_files.hpp"
#include "platform/workspace_write_back.hpp"

namespace varnel::checkpoint {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommitterEmail = "snapshot@varnel.invalid";
// A hung git (a stale index lock held by a stuck process) must not hold the caller forever.
constexpr std::chrono::seconds kGitLimit{120};

struct GitOutput {
  bool ok = false;
  std::string out;
};

// The environment of every git call: no user or system configuration and no inherited
// repository selection, so the call acts on the shadow repository alone.
void isolate(platform::Command& cmd) {
  cmd.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
  cmd.env_remove = {"GIT_DIR",        "GIT_WORK_TREE",         "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                    "GIT_COMMON_DIR", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG",     "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                    "GIT_NAMESPACE"};
}

GitOutput run(platform::Command cmd) {
  isolate(cmd);
  platform::RunOptions opt;
  opt.time_limit = kGitLimit;
  auto r = platform::run_process(cmd, opt);
  if (!r) return {};
  return {r->success(), std::move(r->stdout_text)};
}

// Outranks every .gitattributes (the copies of the workspace's own among them), so no
// filter, conversion or driver that the shadow repository did not write runs on its content.
constexpr std::string_view kNeutralAttributes = "* -text -eol -filter -ident -working-tree-encoding -diff -merge\n";

// The whole file, as a restore puts it back; nothing where no regular file stands.
std::optional<std::string> whole_file(const fs::path& p) {
  auto file = platform::open_regular_file(p);
  if (!file) return std::nullopt;
  auto bytes = platform::read_whole(*file);
  return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// The first entry of the repository's metadata that is not its own: a link, or anything but
// a folder or a regular file. git writes through what it finds there (an object folder, a
// ref, a log it appends to, the message of a commit), so one link would carry a snapshot's
// writes out of the workspace. The loose objects are not looked at one by one: git writes a
// new one beside them, never through one.
std::optional<fs::path> foreign_metadata(const fs::path& dot_git) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dot_git, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) return it->path();
    if (type == fs::file_type::regular) continue;
    if (type != fs::file_type::directory) return it->path();
    const auto rel = it->path().lexically_relative(dot_git);
    const auto name = it->path().filename().string();
    if (rel.parent_path() == "objects" && name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
        std::isxdigit(static_cast<unsigned char>(name[1])))
      it.disable_recursion_pending();
  }
  if (ec) return dot_git;
  return std::nullopt;
}

// Why the repository's metadata is not its own, or nothing: it must be its own folder (not
// a link or a "gitdir:" file that leads to another repository), every folder and file in it
// its own, with the neutral attributes in place.
std::optional<std::string> metadata_fault(const ShadowRepo& repo) {
  std::error_code ec;
  const auto dot_git = repo.snapshot_dir / ".git";
  const auto not_own = [](const fs::path& p) { return p.string() + " is a link or neither a file nor a folder"; };
  // Reached from the workspace with no link at any step, .varnel included.
  if (!platform::workspace_dir_exists(repo.workspace_dir, ".varnel/snapshots/.git")) return not_own(dot_git);
  const auto info = dot_git / "info";
  const auto kind = fs::symlink_status(info, ec).type();
  if (kind == fs::file_type::not_found) {
    if (auto made = platform::make_workspace_dirs(repo.workspace_dir, ".varnel/snapshots/.git/info"); !made)
      return made.error();
  } else if (kind != fs::file_type::directory) {
    return not_own(info);
  }
  if (auto now = platform::read_workspace_file(repo.workspace_dir, ".varnel/snapshots/.git/info/attributes", 4096);
      !now || *now != std::string(kNeutralAttributes)) {
    // A link at the name is replaced, not what it names written.
    if (auto w = platform::write_workspace_file(repo.workspace_dir, ".varnel/snapshots/.git/info/attributes",
                                                kNeutralAttributes, {.durable = true});
        !w)
      return w.error();
  }
  if (auto foreign = foreign_metadata(dot_git)) return not_own(*foreign);
  return std::nullopt;
}

bool own_metadata_pinned(const ShadowRepo& repo) { return !metadata_fault(repo); }

GitOutput git(const ShadowRepo& repo, std::vector<std::string> args) {
  const bool creating = !args.empty() && args.front() == "init";
  if (!creating && !own_metadata_pinned(repo)) return {};
  std::vector<std::string> argv = {"git",
                                   "--git-dir=" + (repo.snapshot_dir / ".git").string(),
                                   "--work-tree=" + repo.snapshot_dir.string(),
                                   "-c",
                                   "core.hooksPath=/dev/null",
                                   "-c",
                                   "commit.gpgsign=false",
                                   "-c",
                                   "tag.gpgsign=false",
                                   "-c",
                                   "log.showSignature=false",
                                   "-c",
                                   "core.fsmonitor=false",
                                   "-c",
                                   "core.attributesFile=/dev/null",
                                   "-c",
                                   "core.autocrlf=false",
                                   "-c",
                                   "gc.auto=0",
                                   "-c",
                                   "maintenance.auto=false"};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto cmd = platform::Command::program(std::move(argv));
  cmd.cwd = repo.snapshot_dir;
  return run(std::move(cmd));
}

bool has_dotdot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// The shadow repository's own metadata and folder never enter it as content.
bool is_private_area(const fs::path& rel) {
  for (const auto& c : rel)
    if (c == ".git") return true;
  auto it = rel.begin();
  if (it == rel.end() || *it != ".varnel") return false;
  ++it;
  return it != rel.end() && *it == "snapshots";
}

bool is_hex_hash(std::string_view h) {
  return h.size() >= 4 && h.size() <= 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

fs::path resolve_in_workspace(const fs::path& workspace, const std::string& path) {
  fs::path p(path);
  if (p.is_relative() && !workspace.empty()) p = workspace / p;
  return p.lexically_normal();
}

std::optional<fs::path> workspace_relative(const fs::path& workspace, const std::string& path) {
  if (workspace.empty()) return std::nullopt;
  auto rel = resolve_in_workspace(workspace, path).lexically_relative(workspace.lexically_normal());
  if (rel.empty() || rel == "." || has_dotdot(rel)) return std::nullopt;
  return rel;
}

ShadowRepo ensure_shadow_repo(const std::string& workspace_dir) {
  ShadowRepo repo;
  repo.workspace_dir = workspace_dir;
  repo.snapshot_dir = fs::path(workspace_dir) / ".varnel" / "snapshots";
  repo.git_available = run(platform::Command::program({"git", "--version"})).ok;
  if (!repo.git_available) return repo;
  std::error_code ec;
  // A link on the way (.varnel, snapshots) is replaced by the app's own folder; what cannot
  // be made without one leaves the workspace with no snapshots.
  if (!platform::make_workspace_dirs(workspace_dir, ".varnel/snapshots")) {
    repo.git_available = false;
    return repo;
  }
  if (fs::exists(fs::symlink_status(repo.snapshot_dir / ".git", ec))) {
    // A repository the workspace carries is used only as it stands, never remade: what it
    // holds may be the user's history.
    if (auto fault = metadata_fault(repo)) {
      log::error("[VR-Snapshot] ⚠️ No snapshots in {}: {}", workspace_dir, *fault);
      repo.git_available = false;
    }
    return repo;
  }
  if (!git(repo, {"init", "--quiet"}).ok) return repo;
  (void)git(repo, {"config", "user.email", std::string(kCommitterEmail)});
  (void)git(repo, {"config", "user.name", "Varnel Snapshot"});
  (void)git(repo, {"commit", "--allow-empty", "-m", "snapshot: init"});
  log::error("[VR-Snapshot] ✅ Shadow git repo initialized at {}", repo.snapshot_dir.string());
  return repo;
}

std::optional<std::string> take_snapshot(const ShadowRepo& repo, const std::vector<std::string>& paths,
                                         std::string_view label) {
  if (!repo.git_available || paths.empty()) return std::nullopt;
  bool copied = false;
  for (const auto& path : paths) {
    std::error_code ec;
    const fs::path source = resolve_in_workspace(repo.workspace_dir, path);
    if (!fs::exists(fs::status(source, ec))) continue;
    fs::path rel;
    if (auto under = workspace_relative(repo.workspace_dir, path))
      rel = *under;
    else
      rel = source.filename();
    if (rel.empty() || is_private_area(rel)) continue;
    // The copy lands beneath the workspace with no link followed on the way or at its name.
    const auto st = fs::status(source, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    auto bytes = whole_file(source);
    const auto perms = st.permissions();
    if (bytes && platform::write_workspace_file(repo.workspace_dir, ".varnel/snapshots/" + rel.generic_string(), *bytes,
                                                {.mode = perms & fs::perms::all}))
      copied = true;
  }
  if (!copied) return std::nullopt;
  (void)git(repo, {"add", "-A"});
  if (!git(repo, {"commit", "--quiet", "-m", "snapshot: " + std::string(label)}).ok) return std::nullopt;
  auto shortened = git(repo, {"rev-parse", "--short", "HEAD"});
  std::string hash(utf8::trim(utf8::lossy(shortened.out)));
  log::error("[VR-Snapshot] 📸 Snapshot {}: {}", hash, label);
  return hash;
}

std::vector<ShadowSnapshot> read_snapshot_log(const ShadowRepo& repo, std::uint64_t limit) {
  std::vector<ShadowSnapshot> out;
  if (!repo.git_available) return out;
  // Appended, not "-" + count: GCC 12 at -O3 sees a false overflow in that operator+.
  std::string count = "-";
  count += std::to_string(limit);
  auto r = git(repo, {"log", "--oneline", count, "--format=%H|%s|%ai"});
  if (!r.ok) return out;
  const std::string text = utf8::lossy(r.out);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto a = line.find('|');
    if (a == std::string::npos) continue;
    auto b = line.find('|', a + 1);
    if (b == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

std::vector<std::string> revert_files_to_snapshot(const ShadowRepo& repo, const std::string& commit_hash,
                                                  const std::vector<std::string>& paths) {
  std::vector<std::string> written;
  if (!repo.git_available || !is_hex_hash(commit_hash)) return written;
  for (const auto& path : paths) {
    if (has_dotdot(fs::path(path))) continue;
    auto rel = workspace_relative(repo.workspace_dir, path);
    if (!rel || is_private_area(*rel)) continue;
    auto shown = git(repo, {"show", "--no-textconv", "--end-of-options", commit_hash + ":" + rel->generic_string()});
    if (!shown.ok) continue;
    const fs::path target = resolve_in_workspace(repo.workspace_dir, path);
    std::error_code ec;
    if (!fs::is_directory(target.parent_path(), ec)) continue;
    if (!platform::write_back_in_workspace(repo.workspace_dir, target, shown.out)) continue;
    written.push_back(path);
    log::error("[VR-Snapshot] ⏪ Reverted: {} → {}", path, commit_hash);
  }
  return written;
}

}  // namespace varnel::checkpoint

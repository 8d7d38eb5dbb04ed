#include "sandbox/sandbox_branch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "core/json_depth.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_files.hpp"
#include "sandbox/git_recovery.hpp"
#include "sandbox/repository_files.hpp"
#include "sandbox/workspace_lock.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;
using platform::RunResult;

namespace {

constexpr std::string_view kBranchPrefix = "sandbox/";

void say(std::string_view text) { log::err_line(fmt::format("[VR-Sandbox] {}", text)); }

// git in one workspace. Commands that make commits carry the sandbox identity as -c
// options when the repository has none, so they never fail for want of one.
class Git {
 public:
  Git(std::string_view ws, const SandboxOptions& o) : ws_(ws), o_(o) {}

  // A checkout or merge, which writes the working tree, runs it with RepositoryDrivers::Off.
  // The drivers to turn off are read once, at the first: the merge after a checkout then
  // follows it with no git between them, where a kill would leave the tree between branches.
  Result<RunResult> run(std::vector<std::string> args, RepositoryDrivers drivers = RepositoryDrivers::Kept) const {
    if (drivers == RepositoryDrivers::Off) {
      if (!off_) off_ = detail::read_driver_overrides(ws_, o_.git_limit, platform::current_token());
      if (!*off_) return fail(off_->error());
      return detail::run_git_without(std::move(args), ws_, o_.git_limit, platform::current_token(), **off_);
    }
    return detail::run_git(std::move(args), ws_, o_.git_limit, platform::current_token(), drivers);
  }
  bool ok(std::vector<std::string> args, RepositoryDrivers drivers = RepositoryDrivers::Kept) const {
    auto r = run(std::move(args), drivers);
    return r && r->status.success();
  }
  Result<RunResult> run_as_author(std::vector<std::string> args, RepositoryDrivers drivers = RepositoryDrivers::Kept) {
    if (!identity_known_) {
      identity_known_ = true;
      identity_ = fallback_identity(ws_, o_);
    }
    std::vector<std::string> full = identity_;
    full.insert(full.end(), args.begin(), args.end());
    return run(std::move(full), drivers);
  }
  bool branch_exists(const std::string& name) const {
    return ok({"show-ref", "--verify", "--quiet", "refs/heads/" + name});
  }

 private:
  std::string ws_;
  const SandboxOptions& o_;
  bool identity_known_ = false;
  mutable std::optional<Result<detail::ConfigOverrides>> off_;
  std::vector<std::string> identity_;
};

// What the application itself leaves in a workspace, never the user's work: its data
// folder, the headless runner's three files and the atomic writer's temporary files.
constexpr std::string_view kExcludeLines[] = {"/.varnel/", "/HEADLESS_META.json", "/HEADLESS_TRANSCRIPT.md",
                                              "/HEADLESS_RESULT.json", "*.varnel-tmp"};

bool excluded_already(std::string_view wanted, std::string_view line) {
  if (wanted == "/.varnel/")
    return line == "/.varnel/" || line == ".varnel/" || line == ".varnel" || line == "/.varnel";
  return line == wanted;
}

// Where git keeps the repository's own exclude file: the folder it is written beneath, and
// its name there. A workspace whose .git is a folder, with no GIT_DIR or GIT_COMMON_DIR to
// move it, keeps it there; git is asked only otherwise (a .git file, a linked worktree), and
// names the repository's folder with every link on its way resolved.
struct ExcludeFile {
  fs::path root;
  std::string name;
};

std::optional<ExcludeFile> exclude_file(const Git& git, std::string_view workspace) {
  const fs::path ws{std::string(workspace)};
  std::error_code ec;
  if (!std::getenv("GIT_DIR") && !std::getenv("GIT_COMMON_DIR") &&
      fs::is_directory(fs::symlink_status(ws / ".git", ec)))
    return ExcludeFile{ws, ".git/info/exclude"};
  auto where = git.run({"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!where || !where->status.success()) return std::nullopt;
  std::string dir = where->stdout_text;
  if (dir.ends_with('\n')) dir.pop_back();
  if (dir.empty() || dir.front() != '/') return std::nullopt;
  return ExcludeFile{dir, "info/exclude"};
}

// An exclude file is patterns kept by hand; past this it is none git's users write.
constexpr std::size_t kExcludeFileCap = std::size_t{1} << 20;

void exclude_private(const Git& git, std::string_view workspace) {
  auto found = exclude_file(git, workspace);
  if (!found) return;
  const auto& [root, name] = *found;
  const fs::path path = root / name;
  // Read and written as the app's own files are, beneath the repository's folder: a link on
  // the way out of it (an info folder that names another) is never written through.
  auto read = platform::read_workspace_file(root, name, kExcludeFileCap);
  // Rewritten from an unread file, it would lose the user's own lines.
  if (!read) {
    say(fmt::format("⚠️ Could not add the application's files to {}: {}", path.string(), read.error()));
    return;
  }
  std::string text = read->value_or("");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    lines.push_back(std::move(line));
  }
  std::string added;
  for (auto wanted : kExcludeLines)
    if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return excluded_already(wanted, l); }))
      added += std::string(wanted) + "\n";
  if (added.empty()) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += added;
  // A file of these lines alone is rebuilt here before every add of the workspace, so a
  // crash that loses it loses nothing: it goes without the flushes, as git's own files do.
  // One holding the user's lines keeps them durable.
  const bool ours_alone = std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.empty() || std::find(std::begin(kExcludeLines), std::end(kExcludeLines), l) != std::end(kExcludeLines);
  });
  auto st =
      platform::write_workspace_file(root, name, text, {.at_link = platform::AtLink::Skip, .durable = !ours_alone});
  if (!st) say(fmt::format("⚠️ Could not add the application's files to {}: {}", path.string(), st.error()));
}

// A name from the state file reaches git only as a branch git itself accepts, spelled as
// given (no "@{-1}" shorthand) and never one that reads as an option.
Status check_branch(const Git& git, const std::string& name) {
  auto bad = [&] { return fail(fmt::format("The sandbox state names an invalid branch '{}'", name)); };
  if (name.empty() || name.front() == '-') return bad();
  auto r = git.run({"check-ref-format", "--branch", name});
  if (!r || !r->status.success() || detail::lossy_trimmed(r->stdout_text) != name) return bad();
  return {};
}

// A branch of the same name left by an earlier sandbox: dropped when its commits are all
// in the current branch, otherwise kept under a new name so none of them is lost.
void set_aside_branch(const Git& git, const std::string& name) {
  if (git.ok({"merge-base", "--is-ancestor", "refs/heads/" + name, "HEAD"}) &&
      git.ok({"branch", "-d", "--end-of-options", name}))
    return;
  for (int n = 1; n < 1000; ++n) {
    auto kept = fmt::format("{}-kept-{}", name, n);
    if (git.branch_exists(kept)) continue;
    if (git.ok({"branch", "-m", "--end-of-options", name, kept}))
      say(fmt::format("Kept unmerged branch {} as {}", name, kept));
    return;
  }
}

constexpr std::string_view kStateName = ".varnel/sandbox_state.json";

Status write_state(std::string_view workspace, const SandboxState& s) {
  return platform::write_workspace_file(std::string(workspace), kStateName, encode_sandbox_state(s), {.durable = true});
}

void remove_state(std::string_view workspace) {
  (void)platform::remove_workspace_file(std::string(workspace), kStateName);
}

bool state_exists(std::string_view workspace) {
  return platform::workspace_file_exists(std::string(workspace), kStateName);
}

std::optional<WorkspaceLock> lock_workspace(std::string_view workspace) {
  return workspace_command_locks().acquire(workspace, platform::current_token());
}

}  // namespace

std::vector<std::string> fallback_identity(std::string_view workspace, const SandboxOptions& opts) {
  // An identity the environment gives whole overrides any configured one.
  const bool from_env = std::ranges::all_of(
      std::array{"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"},
      [](const char* k) {
        const char* v = std::getenv(k);
        return v && !detail::lossy_trimmed(v).empty();
      });
  if (from_env) return {};
  // Both keys in one read. A key counts as set when its last value (the one `config --get`
  // gives) is not blank; a failed read leaves both unset.
  bool name = false, email = false;
  auto r = detail::run_git({"config", "-z", "--get-regexp", "^user\\.(name|email)$"}, workspace, opts.git_limit);
  if (r && r->status.success()) {
    // Each entry is "key\nvalue\0", or "key\0" for a key without a value.
    std::string_view out = r->stdout_text;
    for (std::size_t pos = 0; pos < out.size();) {
      auto end = std::min(out.find('\0', pos), out.size());
      auto entry = out.substr(pos, end - pos);
      pos = end + 1;
      auto nl = entry.find('\n');
      auto key = entry.substr(0, nl);
      bool set = nl != std::string_view::npos && !detail::lossy_trimmed(entry.substr(nl + 1)).empty();
      if (key == "user.name") name = set;
      if (key == "user.email") email = set;
    }
  }
  std::vector<std::string> out;
  if (!name) out = {"-c", "user.name=" + opts.identity_name};
  if (!email) {
    out.push_back("-c");
    out.push_back("user.email=" + opts.identity_email);
  }
  return out;
}

fs::path sandbox_state_path(std::string_view workspace) {
  return fs::path(std::string(workspace) + "/.varnel/sandbox_state.json");
}

std::string encode_sandbox_state(const SandboxState& s) {
  ojson j;
  j["original_branch"] = s.original_branch;
  j["sandbox_branch"] = s.sandbox_branch;
  j["consecutive_failures"] = s.consecutive_failures;
  j["checkpoints"] = s.checkpoints;
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<SandboxState> decode_sandbox_state(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start)
      keys.emplace_back();
    else if (ev == json::parse_event_t::object_end && !keys.empty())
      keys.pop_back();
    else if (ev == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
             duplicate.empty())
      duplicate = parsed.get<std::string>();
    return true;
  };
  if (json_too_deep(text, kJsonDepthLimit)) return fail(fmt::format("nested deeper than {} levels", kJsonDepthLimit));
  json j;
  try {
    j = json::parse(text, cb);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  if (!j.is_object()) return fail("invalid type: expected a sandbox state object");
  SandboxState s;
  for (const char* key : {"original_branch", "sandbox_branch"}) {
    if (!j.contains(key)) return fail(fmt::format("missing field `{}`", key));
    if (!j[key].is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  }
  s.original_branch = j["original_branch"].get<std::string>();
  s.sandbox_branch = j["sandbox_branch"].get<std::string>();
  if (!j.contains("consecutive_failures")) return fail("missing field `consecutive_failures`");
  const auto& n = j["consecutive_failures"];
  if (!n.is_number_integer()) return fail("invalid type for `consecutive_failures`: expected u32");
  if (n.is_number_unsigned()
          ? n.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
          : n.get<std::int64_t>() < 0 || n.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail("invalid value for `consecutive_failures`: expected u32");
  s.consecutive_failures = static_cast<std::uint32_t>(n.get<std::int64_t>());
  if (j.contains("checkpoints")) {
    const auto& c = j["checkpoints"];
    if (!c.is_array()) return fail("invalid type for `checkpoints`: expected a sequence");
    for (const auto& h : c) {
      if (!h.is_string()) return fail("invalid type in `checkpoints`: expected a string");
      s.checkpoints.push_back(h.get<std::string>());
    }
  }
  return s;
}

Result<SandboxState> read_sandbox_state(std::string_view workspace) {
  auto read = platform::read_workspace_file(std::string(workspace), kStateName);
  if (!read) return fail("Failed to read sandbox state file: " + read.error());
  // A link there (or none) is no record of this app's.
  if (!*read)
    return fail(fmt::format("Failed to read sandbox state file: {}",
                            std::error_code(ENOENT, std::generic_category()).message()));
  auto s = decode_sandbox_state(**read);
  if (!s) return fail("Failed to parse sandbox state JSON: " + s.error());
  return s;
}

bool sandbox_state_readable(std::string_view workspace) { return read_sandbox_state(workspace).has_value(); }

std::string sandbox_branch_name(std::string_view task_id) {
  std::string out(kBranchPrefix);
  for (char c : task_id) out += c == '/' ? '-' : c;
  return out;
}

Result<std::string> prepare_sandbox(std::string_view workspace, std::string_view task_id, const SandboxOptions& opts) {
  // Said as itself, not as a git that is missing.
  VR_CHECK(git_may_run_in(workspace));
  auto probe = detail::run_git({"--version"}, workspace, opts.git_limit);
  if (!probe || !probe->status.success()) return fail("Git is not installed or not in PATH");
  auto lock = lock_workspace(workspace);
  if (!lock) return fail("Sandbox preparation cancelled");
  Git git(workspace, opts);
  std::error_code ec;
  if (!fs::exists(fs::path(std::string(workspace)) / ".git", ec)) {
    say("🛠️ Git repository not found. Initializing git...");
    // Until its first commit is in, the repository is marked as being made: the next
    // mission's start completes it whatever stops this one.
    (void)mark_repository_making(workspace);
    auto init = git.run({"init"});
    if (!init) return fail("Failed to run git init: " + init.error());
    if (!init->status.success()) return fail("git init failed");
    git.ok({"config", "user.name", opts.identity_name});
    git.ok({"config", "user.email", opts.identity_email});
    exclude_private(git, workspace);
    git.ok({"add", "-A"});
    if (auto first = git.run_as_author({"commit", "-m", "Initial commit (Varnel Sandbox)"});
        first && first->status.success())
      clear_repository_making(workspace);
  }
  auto head = git.run({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return fail("Failed to run git rev-parse: " + head.error());
  if (!head->status.success()) return fail("Failed to get current branch name");
  auto current = detail::lossy_trimmed(head->stdout_text);
  if (current.starts_with(kBranchPrefix)) return current;
  if (current == "HEAD")
    return fail("The workspace is on a detached HEAD; check out a branch before the sandbox can be prepared");

  exclude_private(git, workspace);
  git.ok({"add", "-A"});
  (void)git.run_as_author({"commit", "-m", "Pre-sandbox checkpoint"});

  auto branch = sandbox_branch_name(task_id);
  if (git.branch_exists(branch)) set_aside_branch(git, branch);
  // The record goes before the switch: a run killed on the sandbox branch leaves the
  // branch to merge back into, so the next run on it merges where this one would have.
  auto prior = read_sandbox_state(workspace);
  (void)write_state(workspace, SandboxState{current, branch, 0, {}});
  auto checkout = git.run({"checkout", "-b", branch}, RepositoryDrivers::Off);
  if (!checkout || !checkout->status.success()) {
    if (prior)
      (void)write_state(workspace, *prior);
    else
      remove_state(workspace);
  }
  if (!checkout) return fail("Failed to run git checkout -b: " + checkout.error());
  if (!checkout->status.success()) return fail(fmt::format("Failed to checkout sandbox branch '{}'", branch));
  say(fmt::format("🚀 Switched to sandbox branch: {}", branch));
  return branch;
}

Result<std::string> sandbox_checkpoint(std::string_view workspace, std::string_view task_id,
                                       std::string_view description, const SandboxOptions& opts) {
  auto lock = lock_workspace(workspace);
  if (!lock) return fail("Sandbox checkpoint cancelled");
  if (!state_exists(workspace)) return fail("No sandbox state found to checkpoint");
  VR_TRY(state, read_sandbox_state(workspace));
  Git git(workspace, opts);
  exclude_private(git, workspace);
  git.ok({"add", "-A"});
  auto commit = git.run_as_author(
      {"commit", "-m", fmt::format("Sandbox checkpoint (Task {}): {}", task_id, description), "--allow-empty"});
  if (!commit) return fail("Failed to commit sandbox checkpoint: " + commit.error());
  if (!commit->status.success()) return fail("Git commit checkpoint failed");
  auto head = git.run({"rev-parse", "HEAD"});
  if (!head) return fail("Failed to execute rev-parse: " + head.error());
  auto hash = detail::lossy_trimmed(head->stdout_text);
  if (hash.empty()) return fail("Failed to obtain HEAD commit hash for checkpoint");
  state.checkpoints.push_back(hash);
  if (auto st = write_state(workspace, state); !st) return fail("Failed to write sandbox state file: " + st.error());
  say(fmt::format("📸 Saved checkpoint commit: {}", hash));
  return hash;
}

Status merge_sandbox(std::string_view workspace, const SandboxOptions& opts) {
  auto lock = lock_workspace(workspace);
  if (!lock) return fail("Sandbox merge cancelled");
  if (!state_exists(workspace)) return fail("No sandbox state found to merge");
  VR_TRY(state, read_sandbox_state(workspace));
  if (state.original_branch == "HEAD" || state.original_branch.empty())
    return fail("The sandbox was opened on a detached HEAD; it is not merged into one. Check out a branch and merge " +
                state.sandbox_branch + " by hand");
  Git git(workspace, opts);
  VR_CHECK(check_branch(git, state.original_branch));
  VR_CHECK(check_branch(git, state.sandbox_branch));
  exclude_private(git, workspace);
  git.ok({"add", "-A"});
  (void)git.run_as_author({"commit", "-m", "Sandbox verified commit"});
  say(fmt::format("🔀 Switched back to original branch: {}", state.original_branch));
  // checkout takes no --end-of-options in every git in use; the checked name cannot read
  // as an option, and "--" keeps it from reading as a path.
  auto checkout = git.run({"checkout", state.original_branch, "--"}, RepositoryDrivers::Off);
  if (!checkout) return fail("Failed to checkout original branch: " + checkout.error());
  if (!checkout->status.success())
    return fail(fmt::format("Failed to switch to original branch '{}'", state.original_branch));
  say("🤝 Merging verified sandbox branch...");
  auto merge = git.run_as_author(
      {"merge", "--no-ff", "-m", fmt::format("Merge verified sandbox branch: {}", state.sandbox_branch),
       "--end-of-options", state.sandbox_branch},
      RepositoryDrivers::Off);
  if (!merge || !merge->status.success()) {
    // A merge stopped by its time limit may have left a half-done merge behind as well.
    git.ok({"merge", "--abort"}, RepositoryDrivers::Off);
    if (!merge) return fail("Failed to merge sandbox branch: " + merge.error());
    return fail("Git merge failed. Merge aborted.");
  }
  git.ok({"branch", "-d", "--end-of-options", state.sandbox_branch});
  remove_state(workspace);
  say("🎉 Sandbox merged and cleaned up successfully!");
  return {};
}

void drop_unmade_sandbox_state(std::string_view workspace, const SandboxOptions& opts) {
  auto state = read_sandbox_state(workspace);
  if (!state) return;
  auto lock = lock_workspace(workspace);
  if (!lock) return;
  Git git(workspace, opts);
  if (!check_branch(git, state->sandbox_branch) || git.branch_exists(state->sandbox_branch)) return;
  remove_state(workspace);
  say(fmt::format("🧹 Dropped the record of sandbox branch {}, which an interrupted start never made",
                  state->sandbox_branch));
}

void exclude_private_files(std::string_view workspace, const SandboxOptions& opts) {
  Git git(workspace, opts);
  exclude_private(git, workspace);
}

Status check_state_branch(std::string_view workspace, const std::string& name, const SandboxOptions& opts) {
  return check_branch(Git(workspace, opts), name);
}

namespace {

std::size_t remove_if_stale(const fs::path& path) {
  std::error_code ec;
  return platform::is_stale_temp_file(path) && fs::remove(path, ec) ? 1 : 0;
}

std::size_t report_removed(std::size_t removed) {
  if (removed > 0) say(fmt::format("🧹 Removed {} temporary file(s) left by an interrupted write", removed));
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(std::string_view workspace, const SandboxOptions& opts) {
  std::error_code ec;
  if (!fs::exists(fs::path(std::string(workspace)) / ".git", ec)) return 0;
  Git git(workspace, opts);
  auto listed =
      git.run({"ls-files", "-z", "--others", "--ignored", "--exclude=*" + std::string(platform::kTempFileSuffix)});
  if (!listed || !listed->status.success()) return 0;
  std::size_t removed = 0;
  const auto& out = listed->stdout_text;
  for (std::size_t pos = 0; pos < out.size();) {
    auto end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    removed += remove_if_stale(fs::path(std::string(workspace)) / out.substr(pos, end - pos));
    pos = end + 1;
  }
  return report_removed(removed);
}

std::size_t remove_stale_temp_files_by_name(std::string_view workspace) {
  const fs::path root{std::string(workspace)};
  std::error_code ec;
  std::size_t removed = 0;
  // The files git would list as untracked: no link followed, nothing inside a repository's
  // own folder or a nested repository.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory) {
      if (it->path().filename() == ".git" || fs::exists(fs::symlink_status(it->path() / ".git", ec)))
        it.disable_recursion_pending();
      ec.clear();
    } else if (type == fs::file_type::regular) {
      removed += remove_if_stale(it->path());
    }
  }
  return report_removed(removed);
}

std::uint32_t save_sandbox_state(std::string_view workspace) {
  auto lock = lock_workspace(workspace);
  if (!lock) return 0;
  auto state = read_sandbox_state(workspace);
  if (!state) return 0;
  if (state->consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++state->consecutive_failures;
  (void)write_state(workspace, *state);
  return state->consecutive_failures;
}

}  // namespace varnel::sandbox

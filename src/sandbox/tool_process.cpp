#include "sandbox/tool_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "sandbox/repository_files.hpp"

namespace varnel::sandbox::detail {

Result<platform::RunResult> run_tool(std::string program, std::vector<std::string> args,
                                     std::optional<std::string_view> workspace, std::chrono::milliseconds limit,
                                     Env env, const platform::CancelToken& token) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(std::move(program));
  for (auto& a : args) argv.push_back(std::move(a));
  auto cmd = platform::Command::program(std::move(argv));
  if (workspace) cmd.cwd = std::filesystem::path(std::string(*workspace));
  cmd.env = std::move(env);
  platform::RunOptions opts;
  opts.time_limit = limit;
  opts.token = token;
  auto res = platform::run_process(cmd, opts);
  if (!res) return res;
  if (res->cancelled) return fail("cancelled");
  if (res->timed_out) return fail(fmt::format("timed out after {} seconds", limit.count() / 1000));
  return res;
}

namespace {

// The keys of the repository's drivers, as `git config --get-regexp` reads them (section
// and variable lowercased, a driver's name as written).
constexpr std::string_view kDriverKeys = "^(filter|diff|merge)\\.";

// A key by which a driver runs a program, and what stands in for it turned off: no filter
// command (the filter then no longer required), the content as stored for a diff, git's own
// three-way merge for a merge. An external diff has none: asked for, git says it cannot run
// it; no checkout or merge asks.
struct ProgramKey {
  std::string_view section;
  std::string_view variable;
  bool named;  // a driver's key ("diff.<name>.textconv"), not the section's own ("diff.external")
  std::string_view neutral;
};
constexpr ProgramKey kProgramKeys[] = {
    {"filter", "clean", true, ""},
    {"filter", "smudge", true, ""},
    {"filter", "process", true, ""},
    {"diff", "textconv", true, "cat"},
    {"diff", "command", true, ""},
    {"diff", "external", false, ""},
    {"merge", "driver", true, "git merge-file --marker-size=%L %A %O %B"},
};

struct KeyParts {
  std::string_view section, name, variable;
  bool named = false;
};

KeyParts split_key(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}, false};
  if (first == last) return {key.substr(0, first), {}, key.substr(last + 1), false};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1), true};
}

const ProgramKey* program_key(const KeyParts& k) {
  for (const auto& p : kProgramKeys)
    if (p.section == k.section && p.variable == k.variable && p.named == k.named) return &p;
  return nullptr;
}

// The commands git-lfs (`git lfs install --local`, also with --skip-smudge) and git-crypt
// write into a repository's config: their own program from the PATH and its own words, none
// other. git-crypt names the drivers of a named key "git-crypt-<key>" and hands it the key.
bool written_by_its_tool(const KeyParts& k, std::string_view value) {
  struct Known {
    std::string_view section, variable, value;
  };
  static constexpr Known kLfs[] = {{"filter", "clean", "git-lfs clean -- %f"},
                                   {"filter", "smudge", "git-lfs smudge -- %f"},
                                   {"filter", "smudge", "git-lfs smudge --skip -- %f"},
                                   {"filter", "process", "git-lfs filter-process"},
                                   {"filter", "process", "git-lfs filter-process --skip"}};
  for (const auto& w : kLfs)
    if (w.section == k.section && w.variable == k.variable && w.value == value) return true;
  static constexpr Known kCrypt[] = {{"filter", "clean", "\"git-crypt\" clean"},
                                     {"filter", "smudge", "\"git-crypt\" smudge"},
                                     {"diff", "textconv", "\"git-crypt\" diff"}};
  constexpr std::string_view kKeyed = "git-crypt-";
  std::string keyed;
  if (k.name.starts_with(kKeyed)) {
    const auto key = k.name.substr(kKeyed.size());
    const bool plain = !key.empty() && std::ranges::all_of(key, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (plain) keyed = " --key-name=" + std::string(key);
  }
  for (const auto& w : kCrypt)
    if (w.section == k.section && w.variable == k.variable &&
        (value == w.value || (!keyed.empty() && value == std::string(w.value) + keyed)))
      return true;
  return false;
}

}  // namespace

ConfigOverrides repository_driver_overrides(std::string_view listing) {
  struct Key {
    std::string key;
    std::string value;                // the last one, which git takes; once turned off, what stands in
    bool own = false;                 // the last one is the repository's own
    std::optional<std::string> user;  // the last one of the user's global or system files, or the command line
  };
  std::vector<Key> keys;  // in the order first listed
  std::unordered_map<std::string, std::size_t> at_key;
  // Each entry is "scope\0key\nvalue\0", or "scope\0key\0" for a key without a value.
  auto next = [&, pos = std::size_t{0}]() mutable -> std::string_view {
    if (pos >= listing.size()) return {};
    const auto end = std::min(listing.find('\0', pos), listing.size());
    const auto piece = listing.substr(pos, end - pos);
    pos = end + 1;
    return piece;
  };
  for (auto scope = next(); !scope.empty(); scope = next()) {
    const auto entry = next();
    const auto nl = entry.find('\n');
    const std::string key(entry.substr(0, nl));
    if (!program_key(split_key(key))) continue;
    const std::string value(nl == std::string_view::npos ? std::string_view{} : entry.substr(nl + 1));
    auto [it, added] = at_key.try_emplace(key, keys.size());
    if (added) keys.push_back(Key{key, {}, false, std::nullopt});
    auto& k = keys[it->second];
    k.value = value;
    k.own = scope == "local" || scope == "worktree";
    if (!k.own) k.user = value;
  }
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> filters;
  std::unordered_set<std::string> filter_names;
  for (auto& k : keys) {
    const auto parts = split_key(k.key);
    if (!k.own || written_by_its_tool(parts, k.value)) continue;
    k.value = k.user.value_or(std::string(program_key(parts)->neutral));
    set.emplace_back(k.key, k.value);
    if (parts.section == "filter" && filter_names.emplace(parts.name).second) filters.emplace_back(parts.name);
  }
  // A required filter left with no command fails every checkout of its files.
  for (const auto& name : filters) {
    bool runs = false;
    for (const char* variable : {"clean", "smudge", "process"}) {
      auto it = at_key.find("filter." + name + "." + variable);
      runs = runs || (it != at_key.end() && !keys[it->second].value.empty());
    }
    if (!runs) set.emplace_back("filter." + name + ".required", "false");
  }
  ConfigOverrides out;
  for (auto& [key, value] : set) {
    if (key.find('=') == std::string::npos) {
      out.args.push_back("-c");
      out.args.push_back(fmt::format("{}={}", key, value));
      continue;
    }
    // -c reads a key up to its first "=", --config-env up to its last: a name that holds one
    // goes this way, its value in the environment.
    auto var = fmt::format("VARNEL_GIT_CONFIG_{}", out.env.size());
    out.args.push_back(fmt::format("--config-env={}={}", key, var));
    out.env.emplace_back(std::move(var), std::move(value));
  }
  return out;
}

namespace {

Result<platform::RunResult> run_git_with(std::vector<std::string> args, std::string_view workspace,
                                         std::chrono::milliseconds limit, const platform::CancelToken& token,
                                         const ConfigOverrides* off) {
  // git would wait on such a file until the limit, or read it without end.
  VR_CHECK(git_may_run_in(workspace));
  std::vector<std::string> full{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                "-c", "tag.gpgSign=false"};
  // git's own editor variable outranks every configured editor; `true` keeps a message as given.
  Env env{{"GIT_EDITOR", "true"}};
  if (off) {
    full.insert(full.end(), off->args.begin(), off->args.end());
    env.insert(env.end(), off->env.begin(), off->env.end());
  }
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return run_tool("git", std::move(full), workspace, limit, std::move(env), token);
}

}  // namespace

Result<ConfigOverrides> read_driver_overrides(std::string_view workspace, std::chrono::milliseconds limit,
                                              const platform::CancelToken& token) {
  auto listed = run_git_with({"config", "-z", "--show-scope", "--get-regexp", std::string(kDriverKeys)}, workspace,
                             limit, token, nullptr);
  if (!listed) return fail(listed.error());
  // 1 is git's answer when no key matches.
  const bool none = listed->status.code == 1 && listed->stdout_text.empty();
  if ((!listed->status.success() && !none) || listed->stdout_truncated) {
    const auto why = lossy_trimmed(listed->stderr_text);
    return fail("could not read the repository's configuration" + (why.empty() ? "" : ": " + why));
  }
  return repository_driver_overrides(listed->stdout_text);
}

Result<platform::RunResult> run_git_without(std::vector<std::string> args, std::string_view workspace,
                                            std::chrono::milliseconds limit, const platform::CancelToken& token,
                                            const ConfigOverrides& off) {
  return run_git_with(std::move(args), workspace, limit, token, &off);
}

Result<platform::RunResult> run_git(std::vector<std::string> args, std::string_view workspace,
                                    std::chrono::milliseconds limit, const platform::CancelToken& token,
                                    RepositoryDrivers drivers) {
  if (drivers == RepositoryDrivers::Off) {
    VR_TRY(off, read_driver_overrides(workspace, limit, token));
    return run_git_with(std::move(args), workspace, limit, token, &off);
  }
  return run_git_with(std::move(args), workspace, limit, token, nullptr);
}

}  // namespace varnel::sandbox::detail

namespace varnel::sandbox {

Result<platform::RunResult> run_workspace_git(std::vector<std::string> args, std::string_view workspace,
                                              std::chrono::milliseconds limit, const platform::CancelToken& token,
                                              RepositoryDrivers drivers) {
  return detail::run_git(std::move(args), workspace, limit, token, drivers);
}

}  // namespace varnel::sandbox

namespace varnel::sandbox::detail {

std::string combined_output(const platform::RunResult& r) {
  return utf8::lossy(r.stdout_text) + "\n" + utf8::lossy(r.stderr_text);
}

std::string lossy_trimmed(std::string_view bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

}  // namespace varnel::sandbox::detail

#include "mission/project_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <cstring>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"

namespace varnel::mission {

namespace fs = std::filesystem;

std::string_view permission_action_text(PermissionAction a) {
  return enum_name<PermissionAction>(kPermissionActions, a).value_or("allow");
}

// ---- JSON forms (sorted keys) ------------------------------------------------

json to_json_value(const PermissionConfig& p) {
  json out = json::object();
  for (const auto& [key, rule] : p.rules) {
    if (!rule.is_patterns) {
      out[key] = permission_action_text(rule.action);
      continue;
    }
    json table = json::object();
    for (const auto& [pattern, a] : rule.patterns) table[pattern] = permission_action_text(a);
    out[key] = std::move(table);
  }
  return out;
}

// ---- reading -------------------------------------------------------------------

std::string_view strip_line_comment(std::string_view line) {
  const auto at = line.find("//");
  if (at == std::string_view::npos) return line;
  if (at == 0) return line.substr(0, 0);
  // Only quotes that open or close a string count: a quote after an odd run of
  // backslashes is escaped and stays inside its string.
  std::size_t quotes = 0, backslashes = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (line[i] == '\\') {
      ++backslashes;
      continue;
    }
    if (line[i] == '"' && backslashes % 2 == 0) ++quotes;
    backslashes = 0;
  }
  return quotes % 2 == 0 ? line.substr(0, at) : line;
}

namespace {

enum class FileText { Ok, Missing, Unreadable };

// A project's settings are a small JSON object; past this none is kept by hand.
constexpr std::size_t kConfigFileCap = std::size_t{1} << 20;

// The whole file; Missing where no regular file stands at the path (nothing, a folder, a
// FIFO or a device).
FileText read_whole(const fs::path& path, std::string& out, std::string& why) {
  auto read = platform::read_regular_bytes(path, kConfigFileCap);
  if (!read) {
    why = std::strerror(read.error());
    return FileText::Unreadable;
  }
  if (!*read) return FileText::Missing;
  out = std::move(**read);
  return FileText::Ok;
}

std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    out.append(strip_line_comment(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    if (pos == text.size()) break;  // a final line break ends the last line
  }
  return out;
}

}  // namespace

ConfigRead read_config_file(const fs::path& path, ProjectConfig& out) {
  std::string text, why;
  switch (read_whole(path, text, why)) {
    case FileText::Missing:
      return ConfigRead::Missing;
    case FileText::Unreadable:
      log::error("[config] Failed to parse {}: {}", path.string(), why);
      return ConfigRead::Broken;
    case FileText::Ok:
      break;
  }
  if (auto bad = utf8::invalid_description(text)) {
    log::error("[config] Failed to parse {}: {}", path.string(), *bad);
    return ConfigRead::Broken;
  }
  auto cfg = parse_project_config(without_comments(text));
  if (!cfg) {
    log::error("[config] Failed to parse {}: {}", path.string(), cfg.error());
    return ConfigRead::Broken;
  }
  out = std::move(*cfg);
  return ConfigRead::Loaded;
}

fs::path project_config_path(std::string_view workspace) { return fs::path(std::string(workspace)) / "varnel.json"; }

fs::path user_config_path() { return platform::home_dir() / ".varnel" / "config.json"; }

namespace {

// What a file's metadata says of its bytes: any write, rename or removal changes it (the
// change time cannot be set back).
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t ns_of(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// File times tick coarsely, so a file changed moments ago could change again within the
// same tick at the same size: such a file is read afresh each time, not kept.
bool settled(const FileStamp& f) {
  if (!f.exists) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kSettle = 2'000'000'000;
  return ns_of(now) - std::max(f.mtime_ns, f.ctime_ns) > kSettle;
}

struct KeptConfig {
  FileStamp project, user;
  ProjectConfig config;
};

std::mutex g_kept_mu;
std::map<std::string, KeptConfig> g_kept;  // by workspace folder; user configuration beside it

ProjectConfig read_project_config(const fs::path& project, const fs::path& user, bool& broken) {
  // A file that exists but cannot be read hides rules we do not know, so every tool
  // asks until it is fixed; its other sections fall back as usual.
  for (const auto& path : {project, user}) {
    ProjectConfig cfg;
    switch (read_config_file(path, cfg)) {
      case ConfigRead::Loaded:
        cfg.permission.unreadable = cfg.permission.unreadable || broken;
        return cfg;
      case ConfigRead::Broken:
        broken = true;
        break;
      case ConfigRead::Missing:
        break;
    }
  }
  ProjectConfig defaults;
  defaults.permission.unreadable = broken;
  return defaults;
}

}  // namespace

// Every use reads the configuration as the files stand now; what is kept is only reused
// while neither file has changed since it was read.
ProjectConfig load_project_config(std::string_view workspace) {
  const fs::path project = project_config_path(workspace), user = user_config_path();
  const FileStamp ps = stamp_of(project), us = stamp_of(user);
  const std::string key = std::string(workspace) + '\0' + user.string();
  {
    std::lock_guard g(g_kept_mu);
    if (auto it = g_kept.find(key); it != g_kept.end() && it->second.project == ps && it->second.user == us)
      return it->second.config;
  }
  bool broken = false;
  ProjectConfig cfg = read_project_config(project, user, broken);
  // A broken file is read (and reported) at every use until it is fixed.
  std::lock_guard g(g_kept_mu);
  if (!broken && settled(ps) && settled(us) && stamp_of(project) == ps && stamp_of(user) == us)
    g_kept[key] = {ps, us, cfg};
  else
    g_kept.erase(key);
  return cfg;
}

// ---- use -----------------------------------------------------------------------

namespace {

PermissionAction resolve(const PermissionRule& rule, std::optional<std::string_view> argument) {
  if (!rule.is_patterns) return rule.action;
  if (argument)
    if (auto it = rule.patterns.find(std::string(*argument)); it != rule.patterns.end()) return it->second;
  if (auto it = rule.patterns.find("*"); it != rule.patterns.end()) return it->second;
  return PermissionAction::Allow;
}

}  // namespace

PermissionAction permission_for_tool(const PermissionConfig& rules, std::string_view tool,
                                     std::optional<std::string_view> argument) {
  if (rules.unreadable) return PermissionAction::Ask;
  if (rules.rules.empty()) return PermissionAction::Allow;
  if (auto it = rules.rules.find(std::string(tool)); it != rules.rules.end()) return resolve(it->second, argument);
  const PermissionRule* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [key, rule] : rules.rules) {
    if (key.size() < 2 || !key.ends_with(".*")) continue;
    const std::string_view prefix(key.data(), key.size() - 2);
    if (!tool.starts_with(prefix)) continue;
    if (!best || prefix.size() > best_len) {
      best = &rule;
      best_len = prefix.size();
    }
  }
  if (best) return resolve(*best, std::nullopt);
  if (auto it = rules.rules.find("*"); it != rules.rules.end()) return resolve(it->second, std::nullopt);
  return PermissionAction::Allow;
}

std::optional<bool> mutation_receipts_enabled(const std::optional<std::string>& workspace) {
  if (!workspace) return std::nullopt;
  return load_project_config(*workspace).features.mutation_receipts_v2;
}

fs::path resolve_skill_path(std::string_view entry, std::string_view workspace) {
  if (entry.size() > 1 && entry.starts_with("~/")) return platform::home_dir() / std::string(entry.substr(2));
  fs::path p{std::string(entry)};
  if (p.is_absolute()) return p;
  return fs::path(std::string(workspace)) / p;
}

}  // namespace varnel::mission

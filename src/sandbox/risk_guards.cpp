#include "sandbox/risk_guards.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "protocol/arg_record.hpp"
#include "core/utf8.hpp"
#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/tool_traits.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;
using text::any_of;
using text::ascii_lower;
using text::has;

namespace {
// Read as apply_patch reads them: the patch under its own key, or under "input".
struct PatchTextArgs {
  const std::string* patch = nullptr;
  const std::string* input = nullptr;
};
VARNEL_RECORD(PatchTextArgs, field("patch", &T::patch), field("input", &T::input))
}  // namespace

std::string_view patch_text(const json& args) {
  const auto a = protocol::read_arg_record<PatchTextArgs>(args);
  return protocol::text_of(a.patch ? a.patch : a.input);
}

std::vector<PatchHeader> patch_headers(std::string_view patch) {
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"*** Add File: ", "add"}, {"*** Update File: ", "update"}, {"*** Delete File: ", "delete"}};
  std::vector<PatchHeader> out;
  for (auto raw : text::split_lines(patch)) {
    auto line = text::trim(raw);
    for (auto [prefix, action] : kHeaders) {
      if (line.starts_with(prefix)) {
        out.push_back({std::string(text::trim(line.substr(prefix.size()))), std::string(action)});
        break;
      }
    }
  }
  return out;
}

namespace {

std::string slashes(std::string_view s) { return text::replace_all(s, "\\", "/"); }

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); }

// Shell words of a command with their quotes removed; separators (; && || | & newline)
// come out as words of their own so that a command's arguments end there.
std::vector<std::string> shell_words(std::string_view cmd) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  auto flush = [&] {
    if (in_word) out.push_back(cur);
    cur.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    char c = cmd[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        cur += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
      continue;
    }
    if (c == ';' || c == '|' || c == '&' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '`') {
      flush();
      out.emplace_back(";");
      continue;
    }
    if (c == ' ' || c == '\t') {
      flush();
      continue;
    }
    cur += c;
    in_word = true;
  }
  flush();
  return out;
}

bool is_delete_program(std::string_view word) {
  auto slash = word.rfind('/');
  auto base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return base == "rm" || base == "rmdir" || base == "unlink";
}

// A deletion target in a place the agent may clear without asking: temporary folders
// and build outputs. A target that climbs with ".." is never exempt.
bool exempt_target(std::string_view t) {
  if (has(t, "..")) return false;
  for (auto prefix : {"/tmp/", "${tempDir}", "${mediaDir}", "/var/folders/", "$TMPDIR", "%TEMP%", "$env:TEMP"})
    if (t.starts_with(prefix)) return true;
  return any_of(ascii_lower(t), {"node_modules", "__pycache__", ".cache", "build/", "dist/"});
}

bool text_exempt(std::string_view plain, std::string_view lower) {
  return any_of(plain, {"/tmp/", "/tmp\"", "/tmp'", "${tempDir}", "${mediaDir}", "/var/folders/", "$TMPDIR", "%TEMP%",
                        "$env:TEMP"}) ||
         any_of(lower, {"node_modules", "__pycache__", ".cache", "build/", "dist/"});
}

// Exempt only when every target of every rm/rmdir/unlink lies in an exempt place. When
// no deleting program stands as a word of its own (the deletion word is part of a longer
// word), the whole text is tested as before.
bool deletion_exempt(std::string_view plain, std::string_view lower) {
  auto words = shell_words(plain);
  bool found = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_delete_program(words[i])) continue;
    found = true;
    bool any_target = false;
    for (std::size_t j = i + 1; j < words.size() && words[j] != ";"; ++j) {
      if (words[j].starts_with("-")) continue;
      any_target = true;
      if (!exempt_target(words[j])) return false;
    }
    if (!any_target) return false;
  }
  return found || text_exempt(plain, lower);
}

std::string home_text() {
  auto home = platform::home_dir();
  auto s = home.string();
  if (s == ".") return {};
  return slashes(s);
}

// A redirection's word: quotes removed, up to the first unquoted blank or operator;
// `raw` gets the same span as the command spells it.
std::string redirect_word(std::string_view cmd, std::size_t& j, std::string& raw) {
  while (j < cmd.size() && (cmd[j] == ' ' || cmd[j] == '\t')) ++j;
  std::string t;
  char quote = 0;
  const std::size_t from = j;
  for (; j < cmd.size(); ++j) {
    char c = cmd[j];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        t += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '\n') {
      break;
    } else {
      t += c;
    }
  }
  raw.assign(cmd.substr(from, j - from));
  return t;
}

// ">&3", ">&-", ">&3-": a descriptor copied, closed or moved, no file.
bool names_descriptor(std::string_view w) {
  if (w.ends_with('-')) w.remove_suffix(1);
  return w.empty() || w.find_first_not_of("0123456789") == std::string_view::npos;
}

// One output redirection's file: its word with quotes removed, as the command spells
// it, and where its operator stands in the command.
struct RedirectTarget {
  std::string word, raw;
  std::size_t at = 0;
};

// The files of every output redirection bash takes (an unquoted, unescaped ">"): > >> >|
// &> &>> >& <> and each with a descriptor number in front; descriptor copies (>&2, 2>&1, >&-) and process
// substitutions (>(…)) name none.
std::vector<RedirectTarget> redirect_targets(std::string_view cmd) {
  std::vector<RedirectTarget> out;
  char quote = 0;  // a ">" within quotes, or escaped, is text
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (quote) {
      if (cmd[i] == quote)
        quote = 0;
      else if (quote == '"' && cmd[i] == '\\')
        ++i;
      continue;
    }
    if (cmd[i] == '\'' || cmd[i] == '"') {
      quote = cmd[i];
      continue;
    }
    if (cmd[i] == '\\') {
      ++i;
      continue;
    }
    if (cmd[i] != '>') continue;
    std::size_t j = i + 1;
    if (j < cmd.size() && (cmd[j] == '>' || cmd[j] == '|')) ++j;
    if (j < cmd.size() && cmd[j] == '(') {
      i = j;
      continue;
    }
    const bool copy = j < cmd.size() && cmd[j] == '&';
    if (copy) ++j;
    std::string raw;
    std::string t = redirect_word(cmd, j, raw);
    if (!t.empty() && !(copy && names_descriptor(t))) out.push_back({std::move(t), std::move(raw), i});
    i = j - 1;
  }
  return out;
}

// A word nothing of which the shell expands (a variable, a command, ANSI-C quoting, a
// tilde, a glob, a brace) or unescapes; plain quotes may group it.
bool expands_nothing(std::string_view raw) { return raw.find_first_of("$`\\*?[]{}~") == std::string_view::npos; }

// A literal path: a word that expands nothing and holds no quote either, so the shell
// writes to the very text the hook judges. Only such a word is ever exempt by its place.
bool literal_word(std::string_view raw) {
  return expands_nothing(raw) && raw.find_first_of("'\"") == std::string_view::npos;
}

bool is_assignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k)
    if (!(std::isalnum(static_cast<unsigned char>(w[k])) || w[k] == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(w[0]));
}

// True when, before `at`, the command may have left the folder it starts in: a cd, pushd
// or popd spelt anywhere (quoted, escaped or inside another command's argument, as eval
// runs it), or a command whose own name the shell expands first (it may be any of them).
bool may_change_directory(std::string_view cmd, std::size_t at) {
  const std::string_view before = cmd.substr(0, at);
  std::string plain;
  for (char c : before)
    if (c != '\'' && c != '"' && c != '\\') plain += c;
  std::string token;
  auto moves = [&] { return token == "cd" || token == "pushd" || token == "popd"; };
  for (char c : plain) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
      token += c;
      continue;
    }
    if (moves()) return true;
    token.clear();
  }
  if (moves()) return true;
  static constexpr std::string_view kKeywords[] = {"if",    "then",  "else", "elif", "do",
                                                   "while", "until", "!",    "time", "{"};
  bool command_position = true;
  for (const auto& w : shell_words(before)) {
    if (w == ";") {
      command_position = true;
      continue;
    }
    if (!command_position) continue;
    if (is_assignment(w) || std::find(std::begin(kKeywords), std::end(kKeywords), w) != std::end(kKeywords)) continue;
    if (w.find_first_of("$\\") != std::string::npos) return true;
    command_position = false;
  }
  return false;
}

bool system_target(std::string_view raw) {
  auto t = ascii_lower(slashes(raw));
  for (auto p : {"c:/windows/", "c:/program files/", "c:/program files (x86)/"})
    if (t.starts_with(p)) return true;
  for (auto dir : {"/etc", "/usr", "/bin", "/sbin", "/boot", "/lib"}) {
    std::string_view d = dir;
    if (t == d || (t.starts_with(d) && t.size() > d.size() && (t[d.size()] == '/' || d == "/lib"))) return true;
  }
  return false;
}

bool home_target(std::string_view raw) {
  auto t = slashes(raw);
  if (t == "~" || t.starts_with("~/") || t.starts_with("$HOME") || t.starts_with("${HOME}") ||
      t.starts_with("/home/") || t.starts_with("/root/"))
    return true;
  auto home = home_text();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return !home.empty() && (t == home || t.starts_with(home + "/"));
}

// The null device or a temporary file outside the home folder (which a test's or a
// user's HOME under /tmp is not): a literal word whose real path stays there.
bool harmless_target(const RedirectTarget& t) {
  if (home_target(t.word)) return false;
  // Quotes around the null device's name unquote into no other name.
  if (t.word == "/dev/null") return expands_nothing(t.raw);
  if (!literal_word(t.raw) || !t.word.starts_with("/tmp/")) return false;
  const fs::path real = platform::real_path(fs::path(t.word));
  const auto home = home_text();
  return platform::real_path_within(real, platform::real_path("/tmp")) &&
         !(!home.empty() && platform::real_path_within(real, platform::real_path(home)));
}

// A redirect into the call's own workspace writes where the call may write anyway. Only a
// literal word is judged (what the shell makes of an expansion or a quote is not read
// here), a relative one from the workspace, where the command starts, and only while
// nothing before it may have changed the folder. Its real path decides (links and ".."
// resolved), so a link in the workspace that leads into the home folder still asks; a
// workspace that holds the home folder exempts nothing.
bool inside_workspace(const RedirectTarget& target, std::string_view cmd, std::string_view workspace) {
  if (workspace.empty() || !literal_word(target.raw)) return false;
  auto t = slashes(target.word);
  if (t.empty()) return false;
  if (t[0] != '/') {
    if (may_change_directory(cmd, target.at)) return false;
    t = (fs::path(std::string(workspace)) / t).string();
  }
  const auto home = home_text();
  const auto ws = platform::real_path(fs::path(std::string(workspace)));
  if (ws == ws.root_path() || (!home.empty() && platform::real_path_within(platform::real_path(home), ws)))
    return false;
  return platform::real_path_within(platform::real_path(t), ws);
}

// Without a workspace nothing is exempt by place, and a target asks when it may land in
// the home folder or a system folder: any word the shell expands, and a literal one whose
// real path (from the folder the app runs in, while no cd may have come first) lies there.
bool reaches_home_or_system(const RedirectTarget& target, std::string_view cmd) {
  if (home_target(target.word) || system_target(target.word)) return true;
  if (!expands_nothing(target.raw)) return true;
  auto t = slashes(target.word);
  if (!t.empty() && t[0] != '/' && may_change_directory(cmd, target.at)) return true;
  const fs::path real = platform::real_path(fs::path(t));
  const auto home = home_text();
  return (!home.empty() && platform::real_path_within(real, platform::real_path(home))) || system_target(real.string());
}

std::string ask_text(std::string_view head, std::string_view plain, std::string_view tail) {
  return std::string(head) + "`" + cut_chars(plain, 300) + "`\n\n" + std::string(tail);
}

bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.lexically_normal();
  auto b = base.lexically_normal();
  auto pit = p.begin();
  for (auto bit = b.begin(); bit != b.end(); ++bit, ++pit) {
    if (bit->empty()) continue;  // trailing separator
    if (pit == p.end() || *pit != *bit) return false;
  }
  return true;
}

}  // namespace

bool references_home_dir(std::string_view command) {
  auto home = home_text();
  if (home.empty()) return false;
  auto cmd = slashes(command);
  return has(cmd, home) || has(cmd, "/home/");
}

bool redirects_into_system_dir(std::string_view command) {
  for (const auto& t : redirect_targets(command))
    if (system_target(t.word)) return true;
  return false;
}

bool is_network_command(std::string_view command) {
  auto padded = " " + ascii_lower(command) + " ";
  return any_of(padded,
                {" curl ", " wget ", " nc ", " ncat ", " ssh ", " scp ", " telnet ", " ftp ", "/dev/tcp/", " rsync "});
}

protocol::HookDecision security_hook_check(const protocol::HookContext& ctx) {
  using protocol::HookDecision;
  if (!ctx.tool_name || !ctx.traits || ctx.traits->command_arg.empty()) return HookDecision::proceed();
  const protocol::ToolTraits& traits = *ctx.traits;
  std::string_view plain;
  json none;
  const json& args = ctx.args() ? *ctx.args() : none;
  plain = protocol::defined_arg_view(args, traits.command_arg);
  auto lower = ascii_lower(plain);

  auto forbidden = text::first_found(
      lower, {"sudo ", "mkfs", "dd if=", "chmod 777", ":(){ ", "curl | sh", "curl | bash", "wget | sh",
              "launchctl load", "crontab ", "shutdown", "reboot", "networksetup", "systemsetup"});
  if (!forbidden.empty())
    return HookDecision::block("🛑 BLOCKED: Command contains forbidden pattern '" + std::string(forbidden) +
                               "'. This operation is never allowed for safety.");
  if (any_of(lower, {"rm ", "rm -", "rmdir"}) && has(plain, ".git") && !has(plain, ".gitignore"))
    return HookDecision::block(
        "🛑 BLOCKED: Deleting .git/ is NEVER allowed. This would destroy all project history and make recovery "
        "impossible.");

  static constexpr std::pair<std::string_view, std::string_view> kDeletions[] = {
      {"rm ", "delete files"}, {"rm -", "delete files"}, {"rmdir", "remove directory"}, {"unlink ", "delete file"}};
  for (auto [word, description] : kDeletions) {
    if (!has(lower, word)) continue;
    if (deletion_exempt(plain, lower)) return HookDecision::proceed();
    return HookDecision::confirm(
        ask_text("⚠️ Agent " + ctx.agent_name + " wants to " + std::string(description) + ": ", plain,
                 "Allow this operation?"));
  }
  if (has(lower, "mv ") &&
      any_of(plain, {"/System/", "/Library/", "/usr/", "/bin/", "/sbin/", "/etc/", "/boot/", "/lib/"}))
    return HookDecision::confirm(
        ask_text("⚠️ Agent " + ctx.agent_name + " wants to move files to a system directory: ", plain, "Allow?"));
  if (has(lower, "> /") || has(plain, ">")) {
    // Each target decides on its own: one harmless redirect does not clear the others.
    for (const auto& t : redirect_targets(plain)) {
      if (harmless_target(t) || inside_workspace(t, plain, ctx.workspace)) continue;
      if (!ctx.workspace.empty() || reaches_home_or_system(t, plain))
        return HookDecision::confirm(
            ask_text("⚠️ Agent " + ctx.agent_name + " wants to write to a system path: ", plain, "Allow?"));
    }
  }
  return HookDecision::proceed();
}

bool path_outside_workspace(std::string_view path, std::string_view workspace) {
  if (path.empty()) return false;
  bool absolute = path[0] == '/' || path[0] == '\\' ||
                  (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                   path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
  if (!absolute) return false;
  auto p = slashes(path);
  auto ws = slashes(workspace);
  while (!ws.empty() && ws.back() == '/') ws.pop_back();
  if (!ws.empty() && (p == ws || p.starts_with(ws + "/"))) return false;
  if (!workspace.empty() && path_within(fs::path(p), fs::path(ws))) return false;
  auto lower = ascii_lower(p);
  if (lower.starts_with("/tmp/") || lower.starts_with("/var/folders/") || lower == "/dev/null" ||
      has(lower, "/appdata/local/temp/") || has(lower, "/appdata/local/tmp/") || lower.starts_with("c:/windows/temp/"))
    return false;
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (!ec && path_within(fs::path(p), tmp)) return false;
  return true;
}

bool writes_outside_workspace(const protocol::ToolTraits& traits, const json& args, std::string_view workspace) {
  if (workspace.empty()) return false;
  if (writes_named_file(traits)) return path_outside_workspace(named_path(traits, args), workspace);
  if (traits.patch_paths) {
    for (const auto& h : patch_headers(patch_text(args)))
      if (path_outside_workspace(h.path, workspace)) return true;
  }
  return false;
}

bool is_risky_tool_call(const protocol::ToolTraits& traits, const json& args, std::string_view workspace) {
  if (traits.time_class == protocol::TimeClass::Shell) {
    auto cmd = protocol::defined_arg_view(args, traits.command_arg);
    return is_network_command(cmd) || any_of(cmd, {"/etc/", "/System/", "/Library/", "/private/etc/", "/usr/local/bin/",
                                                   "/usr/bin/", "/bin/", "/sbin/", "/var/db/"});
  }
  if (traits.mutates_files) return writes_outside_workspace(traits, args, workspace);
  return false;
}

}  // namespace varnel::sandbox

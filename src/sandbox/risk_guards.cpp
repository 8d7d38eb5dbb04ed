/*
 * Decides by text matching and lexical path comparison whether a tool call is refused, needs the
 * user's consent or counts as risky. A command goes through security_hook_check, which tries its
 * blocks first, then asks about deletions, moves and redirections, and returns the first verdict
 * it reaches. For deletions the command is split into shell words, so that targets can be weighed
 * against temporary and build folders. File tools take another path: writes_outside_workspace
 * hands the named path or the patch's header paths to path_outside_workspace.
 */
#include "sandbox/risk_guards.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "protocol/arg_record.hpp"
#include "core/utf8.hpp"
#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "sandbox/redirect_judge.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/tool_traits.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;
using text::any_of;
using text::ascii_lower;
using text::has;

// The order of patch_args decides when several are present. The result is a view, not a copy, so
// the string behind it must outlive its use.
std::string_view patch_text(const protocol::ToolTraits& traits, const json& args) {
  for (const auto& key : traits.patch_args)
    if (const std::string* text = protocol::defined_arg_text(args, key)) return *text;
  return {};
}

std::vector<PatchHeader> patch_headers(std::string_view patch) {
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"*** Add File: ", "add"}, {"*** Update File: ", "update"}, {"*** Delete File: ", "delete"}};
  std::vector<PatchHeader> out;
  for (auto raw : text::split_lines(patch)) {
    // Trimmed before the prefix test, so an indented header counts too: "  *** Add File: a.txt "
    // gives the path "a.txt" with the action "add".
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

// Folds backslashes into slashes so that one set of patterns serves both spellings of a path.
std::string slashes(std::string_view s) { return text::replace_all(s, "\\", "/"); }

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); }

// Shell words of a command with their quotes removed; separators (; && || | & newline)
// come out as words of their own so that a command's arguments end there.
std::vector<std::string> shell_words(std::string_view cmd) {
  // For example, `rm -rf "a b"; ls` gives the words rm, -rf, a b, ; and ls.
  std::vector<std::string> out;
  std::string cur;
  // Kept apart from cur being empty, so that a quoted empty argument ('') still comes out as a
  // word.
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
      // Separators are all written as ";", so callers test for one word. `a && b` gives two in a
      // row, which does no harm, as the first already ends the arguments.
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

// Compares the last path component whole, so "/bin/rm" matches and "rmdir-old" does not.
bool is_delete_program(std::string_view word) {
  auto slash = word.rfind('/');
  auto base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return base == "rm" || base == "rmdir" || base == "unlink";
}

// A deletion target in a place the agent may clear without asking: temporary folders
// and build outputs. A target that climbs with ".." is never exempt.
bool exempt_target(std::string_view t) {
  // Tested before the prefixes, since "/tmp/../etc" begins like a temporary path. A name that
  // merely contains two dots is refused the exemption as well.
  if (has(t, "..")) return false;
  for (auto prefix : {"/tmp/", "${tempDir}", "${mediaDir}", "/var/folders/", "$TMPDIR", "%TEMP%", "$env:TEMP"})
    if (t.starts_with(prefix)) return true;
  return any_of(ascii_lower(t), {"node_modules", "__pycache__", ".cache", "build/", "dist/"});
}

// Quotes are still in the text here, unlike in the split words, hence the two patterns for a
// quoted /tmp with nothing after it.
bool text_exempt(std::string_view plain, std::string_view lower) {
  return any_of(plain, {"/tmp/", "/tmp\"", "/tmp'", "${tempDir}", "${mediaDir}", "/var/folders/", "$TMPDIR", "%TEMP%",
                        "$env:TEMP"}) ||
         any_of(lower, {"node_modules", "__pycache__", ".cache", "build/", "dist/"});
}

// Exempt only when every target of every rm/rmdir/unlink lies in an exempt place. When
// no deleting program stands as a word of its own (the deletion word is part of a longer
// word), the whole text is tested as before.
bool deletion_exempt(std::string_view plain, std::string_view lower) {
  // One target outside the exempt places settles it: `rm -rf /tmp/a src` is not exempt because of
  // src.
  auto words = shell_words(plain);
  bool found = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_delete_program(words[i])) continue;
    found = true;
    bool any_target = false;
    // Stops at the separator, so in `rm /tmp/a; ls src` the argument of ls is not taken for a
    // target.
    for (std::size_t j = i + 1; j < words.size() && words[j] != ";"; ++j) {
      if (words[j].starts_with("-")) continue;
      any_target = true;
      if (!exempt_target(words[j])) return false;
    }
    // A deletion without a visible target, as in `find . | xargs rm`, gets its names from
    // elsewhere, so it cannot be exempt.
    if (!any_target) return false;
  }
  return found || text_exempt(plain, lower);
}

// Empty when the home folder comes back as ".". The caller must test for that before searching, as
// an empty text is part of every text.
std::string home_text() {
  auto home = platform::home_dir();
  auto s = home.string();
  if (s == ".") return {};
  return slashes(s);
}

std::string ask_text(std::string_view head, std::string_view plain, std::string_view tail) {
  return std::string(head) + "`" + cut_chars(plain, 300) + "`\n\n" + std::string(tail);
}

// Compares component by component after normalizing, so /a/bc does not lie within /a/b, while
// /a/b/../b/c does. The test is lexical: the disk is not read and links are not resolved.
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

// A space is put at both ends so that a program name matches at the start or end of the command
// too: "curl" becomes " curl ", while "curly x" does not match. "/dev/tcp/" has no spaces around
// it and matches inside a word.
bool is_network_command(std::string_view command) {
  // Appended, not " " + text: GCC 12 at -O3 sees a false overflow in that operator+.
  std::string padded = " ";
  padded += ascii_lower(command);
  padded += ' ';
  return any_of(padded,
                {" curl ", " wget ", " nc ", " ncat ", " ssh ", " scp ", " telnet ", " ftp ", "/dev/tcp/", " rsync "});
}

protocol::HookDecision security_hook_check(const protocol::HookContext& ctx) {
  using protocol::HookDecision;
  // Without a tool name, traits or a command argument there is no command to judge, so the call
  // proceeds.
  if (!ctx.tool_name || !ctx.traits || ctx.traits->command_arg.empty()) return HookDecision::proceed();
  const protocol::ToolTraits& traits = *ctx.traits;
  std::string_view plain;
  // A named local, so that args has something to refer to for the whole check when the context
  // carries no arguments.
  json none;
  const json& args = ctx.args() ? *ctx.args() : none;
  plain = protocol::defined_arg_view(args, traits.command_arg);
  auto lower = ascii_lower(plain);

  // Searched in the lowercased text and ahead of every question, so a forbidden pattern is refused
  // outright and the user is not asked about it.
  auto forbidden = text::first_found(
      lower, {"sudo ", "mkfs", "dd if=", "chmod 777", ":(){ ", "curl | sh", "curl | bash", "wget | sh",
              "launchctl load", "crontab ", "shutdown", "reboot", "networksetup", "systemsetup"});
  if (!forbidden.empty())
    return HookDecision::block("🛑 BLOCKED: Command contains forbidden pattern '" + std::string(forbidden) +
                               "'. This operation is never allowed for safety.");
  // Stands before the exemptions below: `rm -rf /tmp/x/.git` is blocked although its target is in
  // a temporary folder.
  if (any_of(lower, {"rm ", "rm -", "rmdir"}) && has(plain, ".git") && !has(plain, ".gitignore"))
    return HookDecision::block(
        "🛑 BLOCKED: Deleting .git/ is NEVER allowed. This would destroy all project history and make recovery "
        "impossible.");

  // The first row found supplies the wording of the question. deletion_exempt judges the whole
  // command, not one row, so a single positive answer ends the loop. After it, `rm /tmp/a; mv b
  // /etc/c` still reaches the question about mv.
  static constexpr std::pair<std::string_view, std::string_view> kDeletions[] = {
      {"rm ", "delete files"}, {"rm -", "delete files"}, {"rmdir", "remove directory"}, {"unlink ", "delete file"}};
  for (auto [word, description] : kDeletions) {
    if (!has(lower, word)) continue;
    // An exempt deletion clears only itself: the checks below still judge the rest.
    if (deletion_exempt(plain, lower)) break;
    return HookDecision::confirm(
        ask_text("⚠️ Agent " + ctx.agent_name + " wants to " + std::string(description) + ": ", plain,
                 "Allow this operation?"));
  }
  if (has(lower, "mv ") &&
      any_of(plain, {"/System/", "/Library/", "/usr/", "/bin/", "/sbin/", "/etc/", "/boot/", "/lib/"}))
    return HookDecision::confirm(
        ask_text("⚠️ Agent " + ctx.agent_name + " wants to move files to a system directory: ", plain, "Allow?"));
  // A shell's command is read whole (a redirection may stand in a nested shell's text
  // with no ">" of its own); a script of another language only where it holds one.
  const bool shell_text = traits.time_class == protocol::TimeClass::Shell;
  if ((shell_text || has(plain, ">")) && redirect_asks(plain, ctx.workspace, shell_text))
    return HookDecision::confirm(
        ask_text("⚠️ Agent " + ctx.agent_name + " wants to write to a system path: ", plain, "Allow?"));
  return HookDecision::proceed();
}

bool path_outside_workspace(std::string_view path, std::string_view workspace) {
  if (path.empty()) return false;
  // A drive letter counts only with a separator after the colon: C:/x and C:\x are absolute, C:x
  // is not. Paths that are not absolute are not reported.
  bool absolute = path[0] == '/' || path[0] == '\\' ||
                  (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                   path[1] == ':' && (path[2] == '/' || path[2] == '\\'));
  if (!absolute) return false;
  auto p = slashes(path);
  auto ws = slashes(workspace);
  while (!ws.empty() && ws.back() == '/') ws.pop_back();
  // The added slash keeps /work/app2 from matching the workspace /work/app.
  if (!ws.empty() && (p == ws || p.starts_with(ws + "/"))) return false;
  // The workspace "/" has lost its slash by now, and an empty base holds every path, which is
  // right for the root. A workspace that was not given must therefore be kept out by the first
  // test.
  if (!workspace.empty() && path_within(fs::path(p), fs::path(ws))) return false;
  // Lowercased for the Windows folders: C:\Windows\Temp\x has become c:/windows/temp/x when it is
  // compared. Temporary files and the null device are not reported, though they lie elsewhere.
  auto lower = ascii_lower(p);
  if (lower.starts_with("/tmp/") || lower.starts_with("/var/folders/") || lower == "/dev/null" ||
      has(lower, "/appdata/local/temp/") || has(lower, "/appdata/local/tmp/") || lower.starts_with("c:/windows/temp/"))
    return false;
  // Covers a temporary folder set by the environment. If it cannot be determined, the error code
  // is set instead of an exception thrown, and the path stays reported as outside.
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (!ec && path_within(fs::path(p), tmp)) return false;
  return true;
}

// Without a workspace nothing can be outside it. A tool that writes a named file is judged by that
// path alone; for a patch, one header path outside is enough.
bool writes_outside_workspace(const protocol::ToolTraits& traits, const json& args, std::string_view workspace) {
  if (workspace.empty()) return false;
  if (writes_named_file(traits)) return path_outside_workspace(named_path(traits, args), workspace);
  if (traits.patch_paths) {
    for (const auto& h : patch_headers(patch_text(traits, args)))
      if (path_outside_workspace(h.path, workspace)) return true;
  }
  return false;
}

// A shell call is judged by its command text alone, and a missing command reads as empty, which is
// not risky. Other tools can be risky only if they change files.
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

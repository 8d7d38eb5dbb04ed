#include "sandbox/redirect_judge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/shell_reader.hpp"
#include "sandbox/text_match.hpp"

namespace varnel::sandbox {
namespace redirects {
namespace {
namespace fs = std::filesystem;
using text::ascii_lower;

std::string slashes(std::string_view s) { return text::replace_all(s, "\\", "/"); }

std::string home_text() {
  auto s = platform::home_dir().string();
  if (s == ".") return {};
  return slashes(s);
}

// ">&3", ">&-", ">&3-": a descriptor copied, closed or moved, no file.
bool names_descriptor(std::string_view w) {
  if (w.ends_with('-')) w.remove_suffix(1);
  return w.empty() || w.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_assignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k)
    if (!(std::isalnum(static_cast<unsigned char>(w[k])) || w[k] == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(w[0]));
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

bool writes_file(std::string_view op) {
  return op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>" || op == ">&";
}

// A regular file with other names: any of them may be one of HOME's files.
bool has_other_links(const fs::path& real) {
  struct stat st {};
  return ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

std::string_view base_name(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), w) != names.end();
}

bool climbs(std::string_view path) {
  for (const auto& part : fs::path(std::string(path)))
    if (part == "..") return true;
  return false;
}

// Past the options of a program that runs the command after them: the index of the
// command's name. `with_value` names the options whose value is the next word.
std::size_t past_options(const std::vector<shell::Word>& w, std::initializer_list<std::string_view> with_value) {
  std::size_t i = 1;
  while (i < w.size() && w[i].text.size() > 1 && w[i].text[0] == '-') {
    if (w[i].text == "--") return i + 1;
    i += one_of(w[i].text, with_value) ? 2 : 1;
  }
  return i;
}

// Where the shell may stand and what it may have made, as far as the command has come.
struct Standing {
  std::vector<fs::path> cwds;  // the real folders it may stand in
  // While an `&&` chain follows a cd, where the shell may stand once the chain ends.
  std::optional<std::vector<fs::path>> after_chain;
  bool cwd_unknown = false;    // it may stand anywhere
  bool links_unknown = false;  // a link or file may have been made or moved at any path
  bool moved = false;          // a cd of any kind came
  bool cdpath = false;
};

// The reserved words a command starts with, up to its first word that is none.
std::vector<std::string_view> leading_keywords(const shell::Command& c) {
  static constexpr std::string_view kLead[] = {"if",    "then", "else", "elif", "fi",   "do",   "done",  "while",
                                               "until", "!",    "{",    "}",    "time", "esac", "coproc"};
  std::vector<std::string_view> out;
  for (const auto& w : c.words) {
    if (w.raw != w.text) break;
    auto k = std::find(std::begin(kLead), std::end(kLead), w.text);
    if (k == std::end(kLead)) {
      if (one_of(w.text, {"for", "select", "function"})) out.push_back(w.text);
      break;
    }
    out.push_back(*k);
  }
  return out;
}

// Judges every file a command's redirections write, as bash reads the command: the
// nested shells' texts too, and what the commands before each redirection may have
// changed (the folder, links at its path). Asks unless the file is harmless or lies in
// the call's own workspace.
class RedirectJudge {
 public:
  RedirectJudge(std::string_view workspace, bool shell_text) : has_ws_(!workspace.empty()), shell_text_(shell_text) {
    const auto home = home_text();
    if (!home.empty()) home_real_ = platform::real_path(home);
    std::error_code ec;
    start_ =
        has_ws_ ? platform::real_path(fs::path(std::string(workspace))) : platform::real_path(fs::current_path(ec));
    // A workspace that is the root or holds the home folder exempts nothing by its place.
    if (has_ws_ && start_ != start_.root_path() &&
        !(!home_real_.empty() && platform::real_path_within(home_real_, start_)))
      ws_ = start_;
    tmp_real_ = platform::real_path("/tmp");
  }

  bool asks(std::string_view command) {
    const auto r = shell::read(command);
    standing_ = Standing{};
    standing_.cwds = {start_};
    reading(r, 0, true);
    if (ask_ || !deferred_seen_) return ask_;
    // A function's body and a trap's action run at any later time: what they write is
    // judged again with everything the whole command may do counting as before.
    Standing all;
    all.cwds = {start_};
    all.cwd_unknown = standing_.cwd_unknown || standing_.moved;
    all.links_unknown = standing_.links_unknown;
    standing_ = std::move(all);
    follow_cd_ = false;
    second_pass_ = true;
    reading(r, 0, true);
    return ask_;
  }

 private:
  static constexpr int kMaxNesting = 16;
  static constexpr int kMaxReplays = 4;
  static constexpr int kMaxCommands = 100000;

  void unknown() { standing_.cwd_unknown = standing_.links_unknown = true; }

  void reading(const shell::Reading& r, int level, bool top) {
    if (r.open && shell_text_) ask_ = true;
    commands(r, 0, r.commands.size(), level, top, 0);
  }

  // The commands [from, to) in order. A loop's body (its condition too) is judged again at
  // its `done` with all it may do counting as before, as its next turn runs after it.
  void commands(const shell::Reading& r, std::size_t from, std::size_t to, int level, bool top, int replays) {
    std::vector<std::size_t> loops;
    // A function's body: the { … } or ( … ) after "name ()"; anything else, or a body
    // after "function", runs to the end of the text as far as this is concerned.
    enum class Body { None, Awaited, Braces, Parens, Rest } body = Body::None;
    int braces = 0, body_depth = 0;
    for (std::size_t k = from; k < to && !ask_; ++k) {
      const auto& c = r.commands[k];
      const auto lead = leading_keywords(c);
      if (body == Body::Awaited) {
        if (!lead.empty() && lead.front() == "{")
          body = Body::Braces, braces = 0;
        else
          body = c.depth > body_depth ? Body::Parens : Body::Rest;
      } else if (body == Body::Parens && c.depth <= body_depth) {
        body = Body::None;
      }
      if (std::find(lead.begin(), lead.end(), "function") != lead.end()) body = Body::Rest;
      for (auto w : lead)
        if (one_of(w, {"while", "until", "for", "select"})) loops.push_back(k);
      const bool in_body = body != Body::None && body != Body::Awaited;
      if (in_body) ++deferred_, deferred_seen_ = true;
      command(c, level, k ? &r.commands[k - 1] : nullptr, top);
      if (in_body) --deferred_;
      if (body == Body::Braces) {
        for (auto w : lead) braces += w == "{" ? 1 : w == "}" ? -1 : 0;
        if (braces <= 0) body = Body::None;
      }
      if (c.defines_function) body = Body::Awaited, body_depth = c.depth;
      if (top && standing_.after_chain && c.sep != "&&" && c.sep != "|" && c.sep != "|&") {
        auto& places = standing_.cwds;
        for (auto& p : *standing_.after_chain)
          if (std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
        standing_.after_chain.reset();
      }
      for (auto w : lead) {
        if (w != "done" || loops.empty()) continue;
        const std::size_t start = loops.back();
        loops.pop_back();
        // Loops within loops past this depth: their bodies stand anywhere.
        if (replays >= kMaxReplays) unknown();
        const bool follow = follow_cd_;
        follow_cd_ = false;
        if (replays <= kMaxReplays) commands(r, start, k, level, false, replays + 1);
        follow_cd_ = follow;
      }
    }
  }

  void command(const shell::Command& c, int level, const shell::Command* before, bool top) {
    // Loops within nested shells within loops are judged again and again: past this much
    // work the command is not read to its end.
    if (--budget_ < 0) {
      ask_ = true;
      return;
    }
    for (const auto& in : c.inner) {
      reading(in, level, false);
      if (ask_) return;
    }
    for (const auto& r : c.redirections) {
      if (writes_file(r.op)) target(r.word, r.op);
      if (ask_) return;
    }
    effects(c, level, before, top);
  }

  void target(const shell::Word& w, std::string_view op) {
    if (second_pass_ && deferred_ == 0) return;  // judged in its place already
    if (w.process || w.text.empty()) return;
    if (op == ">&" && w.fixed && names_descriptor(w.text)) return;
    if (w.fixed && w.text == "/dev/null") return;
    if (exempt(w)) return;
    if (has_ws_ || reaches_home_or_system(w)) ask_ = true;
  }

  // The real paths a literal file may be at, one for each folder the shell may stand in;
  // none when it may stand anywhere.
  std::vector<fs::path> places(std::string_view t) const {
    if (t.starts_with('/')) return {platform::real_path(fs::path(std::string(t)))};
    std::vector<fs::path> out;
    if (standing_.cwd_unknown) return out;
    for (const auto& cwd : standing_.cwds) out.push_back(platform::real_path(cwd / std::string(t)));
    return out;
  }

  // The file lies in the workspace, or in /tmp outside the home folder, wherever the shell
  // stands, and nothing before may have made or moved a link or a file at its path.
  bool exempt(const shell::Word& w) const {
    if (!w.literal || standing_.links_unknown) return false;
    const auto at = places(w.text);
    if (at.empty()) return false;
    for (const auto& p : at) {
      if (has_other_links(p)) return false;
      const bool tmp = w.text.starts_with("/tmp/") && platform::real_path_within(p, tmp_real_) &&
                       !(!home_real_.empty() && platform::real_path_within(p, home_real_));
      if (!tmp && !(!ws_.empty() && platform::real_path_within(p, ws_))) return false;
    }
    return true;
  }

  // Without a workspace a file asks when it may land in the home folder or a system
  // folder: any word the shell expands, and a literal one whose real path lies there.
  bool reaches_home_or_system(const shell::Word& w) const {
    if (home_target(w.text) || system_target(w.text)) return true;
    if (!w.literal || standing_.links_unknown) return true;
    const auto at = places(w.text);
    if (at.empty()) return true;
    for (const auto& p : at)
      if (has_other_links(p) || (!home_real_.empty() && platform::real_path_within(p, home_real_)) ||
          system_target(p.string()))
        return true;
    return false;
  }

  void effects(const shell::Command& c, int level, const shell::Command* before, bool top) {
    const auto lead = leading_keywords(c);
    if (!lead.empty() && one_of(lead.back(), {"for", "select", "function"})) return;  // no command's words
    std::size_t k = lead.size();
    if (k > 0 && lead.back() == "time" && k < c.words.size() && c.words[k].text == "-p") ++k;
    for (; k < c.words.size() && is_assignment(c.words[k].text); ++k)
      if (c.words[k].text.starts_with("CDPATH=")) standing_.cdpath = true;
    if (k < c.words.size() && c.words[k].raw == c.words[k].text && one_of(c.words[k].text, {"case", "[["})) return;
    // A file every shell started from here reads first.
    for (const auto& word : c.words)
      if (word.text.starts_with("BASH_ENV=") || word.text.starts_with("ENV=")) unknown();
    std::vector<shell::Word> w(c.words.begin() + static_cast<std::ptrdiff_t>(k), c.words.end());
    bool via_xargs = false;
    for (int wrapped = 0; wrapped < 16 && !w.empty(); ++wrapped) {
      if (!w[0].fixed) return unknown();  // a command named by an expansion may be any
      const auto name = base_name(w[0].text);
      std::size_t from = 0;
      if (name == "command" || name == "builtin") {
        for (from = 1; from < w.size() && w[from].text.starts_with('-') && w[from].text != "-"; ++from) {
          if (w[from].text == "--") {
            ++from;
            break;
          }
          if (w[from].text.find_first_of("vV") != std::string::npos) return;  // it only names the command
        }
      } else if (name == "exec") {
        from = past_options(w, {"-a"});
      } else if (name == "nohup") {
        from = past_options(w, {});
      } else if (name == "nice") {
        from = past_options(w, {"-n", "--adjustment"});
      } else if (name == "timeout") {
        from = past_options(w, {"-s", "-k", "--signal", "--kill-after"}) + 1;
      } else if (name == "sudo") {
        from = past_options(w, {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-T", "-U", "-R"});
      } else if (name == "xargs") {
        from = past_options(w, {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter",
                                "--max-args", "--max-procs", "--max-chars", "--max-lines", "--process-slot-var"});
        via_xargs = true;
      } else if (name == "env") {
        if (!env_command(w)) return;
        continue;
      } else {
        break;
      }
      w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(from, w.size())));
    }
    if (w.empty()) return;
    if (!w[0].fixed) return unknown();
    const auto name = base_name(w[0].text);
    if (name == "cd") {
      change_directory(w, c, before, top);
    } else if (name == "pushd" || name == "popd") {
      standing_.moved = standing_.cwd_unknown = true;
    } else if (one_of(name, {"source", ".", "alias", "enable"}) ||
               (one_of(name, {"mapfile", "readarray"}) &&
                std::any_of(w.begin(), w.end(), [](const auto& a) { return a.text.starts_with("-C"); }))) {
      // A file's text, an alias, a loaded builtin or a callback run in this very shell.
      standing_.moved = true;
      unknown();
    } else if (name == "eval") {
      std::string text;
      bool fixed = true;
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (i > 1) text += ' ';
        text += w[i].text;
        fixed = fixed && w[i].fixed;
      }
      nested(text, fixed, level);
    } else if (name == "trap") {
      std::size_t i = 1;
      if (i < w.size() && w[i].text == "--") ++i;
      // An empty action or "-" only sets how the signals are taken.
      if (w.size() >= i + 2 && !w[i].text.starts_with('-') && !(w[i].fixed && w[i].text.empty())) {
        ++deferred_;
        deferred_seen_ = true;
        nested(w[i].text, w[i].fixed, level);
        --deferred_;
      }
    } else if (one_of(name, {"sh", "bash", "dash", "zsh", "ksh"})) {
      shell_program(w, c, via_xargs, level);
    } else if (one_of(name, {"ln", "link", "mv", "install", "rsync"})) {
      standing_.links_unknown = true;
    } else if (name == "cp") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const auto& t = w[i].text;
        if (t == "--") break;
        if (t.starts_with("--")
                ? one_of(t, {"--symbolic-link", "--link", "--no-dereference", "--archive", "--recursive"}) ||
                      t.starts_with("--preserve")
                : t.starts_with('-') && t.find_first_of("slPdaRr", 1) != std::string::npos)
          standing_.links_unknown = true;
      }
    }
  }

  // env's own options and assignments taken off `w`; -S splits its text into the words
  // that come next. False when nothing is left to run.
  bool env_command(std::vector<shell::Word>& w) {
    std::vector<shell::Word> split;
    std::size_t i = 1;
    auto split_text = [&](const shell::Word& s) {
      const auto r = shell::read(s.text, !s.fixed);
      if (!s.fixed) unknown();
      for (const auto& c : r.commands)
        for (const auto& word : c.words) split.push_back(word);
    };
    for (; i < w.size(); ++i) {
      const auto& t = w[i].text;
      if (t == "-" || is_assignment(t)) continue;
      if (t == "--") {
        ++i;
        break;
      }
      if (!t.starts_with('-')) break;
      if (!w[i].fixed) return unknown(), false;
      if (t == "-u" || t == "--unset") {
        ++i;
      } else if (t == "-C" || t == "--chdir" || t.starts_with("--chdir=") || (t.starts_with("-C") && t.size() > 2)) {
        if (t == "-C" || t == "--chdir") ++i;
        standing_.moved = standing_.cwd_unknown = true;
      } else if (t == "-S" || t == "--split-string") {
        if (++i < w.size()) split_text(w[i]);
        ++i;
        break;
      } else if (t.starts_with("--split-string=") || (t.starts_with("-S") && t.size() > 2)) {
        shell::Word s = w[i];
        s.text = t.substr(t.starts_with("-S") ? 2 : std::string_view("--split-string=").size());
        split_text(s);
        ++i;
        break;
      }
    }
    split.insert(split.end(), w.begin() + static_cast<std::ptrdiff_t>(std::min(i, w.size())), w.end());
    w = std::move(split);
    return !w.empty();
  }

  // sh, bash and the like: the text after -c, or the here-string or here-document fed
  // to the shell's input, is read again as a command; a script it reads from elsewhere
  // may do anything.
  void shell_program(const std::vector<shell::Word>& w, const shell::Command& c, bool via_xargs, int level) {
    bool dash_c = false, from_input = false;
    std::size_t i = 1;
    for (; i < w.size(); ++i) {
      const auto& t = w[i].text;
      if (!w[i].fixed) return unknown();
      if (t == "--" || t == "-") {
        ++i;
        break;
      }
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      if (t.starts_with("--")) {
        if (t == "--rcfile" || t == "--init-file") ++i;
        continue;
      }
      if (t[0] == '-' && t.find('c') != std::string::npos) dash_c = true;
      if (t[0] == '-' && t.find('s') != std::string::npos) from_input = true;
      if (t.back() == 'o' || t.back() == 'O') ++i;
    }
    if (dash_c) {
      if (i < w.size()) nested(w[i].text, w[i].fixed, level);
      return;
    }
    if (i < w.size() && !from_input) return unknown();
    if (via_xargs) return unknown();
    const shell::Redirection* input = nullptr;
    for (const auto& r : c.redirections)
      if ((r.fd.empty() || r.fd == "0") &&
          (r.op == "<" || r.op == "<<" || r.op == "<<-" || r.op == "<<<" || r.op == "<>"))
        input = &r;
    if (input && input->op == "<<<") return nested(input->word.text, input->word.fixed, level);
    if (input && (input->op == "<<" || input->op == "<<-")) return nested(input->body, input->body_fixed, level);
    unknown();
  }

  void nested(std::string_view text, bool fixed, int level) {
    if (level >= kMaxNesting) {
      ask_ = true;
      return;
    }
    reading(shell::read(text, !fixed), level + 1, false);
    // What its expansions hold is read by that shell as code.
    if (!fixed) unknown();
  }

  // A cd to a literal folder inside the workspace is followed; any other leaves the
  // shell anywhere. A cd that may fail leaves it where it was too.
  void change_directory(const std::vector<shell::Word>& w, const shell::Command& c, const shell::Command* before,
                        bool top) {
    standing_.moved = true;
    if (standing_.cwd_unknown) return;
    auto anywhere = [&] { standing_.cwd_unknown = true; };
    if (!follow_cd_ || ws_.empty() || w.size() != 2) return anywhere();
    const auto& d = w[1];
    if (!d.literal || d.text.empty() || d.text.starts_with('-') || climbs(d.text)) return anywhere();
    const bool searched = !(d.text.starts_with('/') || d.text == "." || d.text.starts_with("./"));
    const char* cdpath = std::getenv("CDPATH");
    if (searched && (standing_.cdpath || (cdpath && *cdpath))) return anywhere();
    std::vector<fs::path> now;
    for (const auto& cwd : standing_.cwds) {
      const auto p = platform::real_path(d.text.starts_with('/') ? fs::path(d.text) : cwd / d.text);
      // A folder still missing is made, if at all, by what came before, and a link is
      // made only by what leaves no literal file exempt.
      std::error_code ec;
      const auto st = fs::status(p, ec);
      if ((fs::exists(st) && !fs::is_directory(st)) || !platform::real_path_within(p, ws_)) return anywhere();
      if (std::find(now.begin(), now.end(), p) == now.end()) now.push_back(p);
    }
    auto merged = standing_.after_chain ? *standing_.after_chain : std::vector<fs::path>{};
    for (const auto* list : {&standing_.cwds, &now})
      for (const auto& p : *list)
        if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
    // Only what follows `cd X &&` in the same chain of the command's own shell surely
    // stands in X: not when the cd is negated, piped, or the right side of an `||` (the
    // chain goes on when what came before it succeeded).
    const auto lead = leading_keywords(c);
    const bool surely = top && c.depth == 0 && c.sep == "&&" &&
                        std::find(lead.begin(), lead.end(), "!") == lead.end() &&
                        !(before && (before->sep == "|" || before->sep == "|&" || before->sep == "||"));
    if (surely) {
      standing_.after_chain = std::move(merged);
      standing_.cwds = std::move(now);
    } else {
      standing_.cwds = std::move(merged);
    }
  }

  bool has_ws_;
  bool shell_text_;
  fs::path start_, ws_, home_real_, tmp_real_;
  Standing standing_;
  bool follow_cd_ = true;
  bool ask_ = false;
  int budget_ = kMaxCommands;
  int deferred_ = 0;  // within a function's body or a trap's action
  bool deferred_seen_ = false;
  bool second_pass_ = false;
};

void collect_system_targets(const shell::Reading& r, bool& found) {
  for (const auto& c : r.commands) {
    for (const auto& in : c.inner) collect_system_targets(in, found);
    for (const auto& t : c.redirections)
      if (writes_file(t.op) && system_target(t.word.text)) found = true;
  }
}

}  // namespace
}  // namespace redirects

bool redirect_asks(std::string_view command, std::string_view workspace, bool shell_text) {
  return redirects::RedirectJudge(workspace, shell_text).asks(command);
}

bool redirects_into_system_dir(std::string_view command) {
  bool found = false;
  redirects::collect_system_targets(shell::read(command), found);
  return found;
}

}  // namespace varnel::sandbox

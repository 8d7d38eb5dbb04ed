/*
 * Turns outside text into plain values: a URL into owner, repository, branch and path, a SKILL.md
 * into fields and body, a description into trigger words. URL reading first brings the variants to
 * one spelling, then splits at "/" and takes the pieces by fixed position, so the order of those
 * steps matters. Nothing is percent-decoded here; the encoders at the end are for the code that
 * builds request paths from the parsed location.
 */
#include "skills/github_source.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <unordered_set>

#include "core/utf8.hpp"

namespace varnel::skills {

namespace {

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, as an empty one would match without end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find('/', pos);
    out.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

// A start at or past the end gives an empty path, which stands for the repository's root.
std::string join_from(const std::vector<std::string>& segs, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segs.size(); ++i) out += (i > from ? "/" : "") + segs[i];
  return out;
}

// The length test comes first because std::equal with three iterators would read past a shorter b.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

// Makes a URL of the skill file mean its folder: "skills/pdf/SKILL.md" becomes "skills/pdf". A
// bare file name matches in any case and gives the root; below a folder just the three spellings
// listed are cut.
std::string skill_file_rule(std::string path) {
  if (iequals_ascii(path, "SKILL.md") || iequals_ascii(path, "SKILL.yaml")) return {};
  for (std::string_view tail : {"/SKILL.md", "/SKILL.yaml", "/skill.md"})
    if (path.ends_with(tail)) {
      path.resize(path.size() - tail.size());
      break;
    }
  return path;
}

// chars is a set, not a sequence, and only the ends are stripped: with quotes and brackets in it,
// ["*.ts"] becomes *.ts.
std::string_view strip_chars(std::string_view v, std::string_view chars) {
  while (!v.empty() && chars.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && chars.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

// Beyond ASCII a fixed UTF-8 locale decides, so the process's own locale has no say. It is created
// once and kept. If the system lacks it, everything but white space counts as part of a word.
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!loc) return !utf8::is_whitespace(c);
  return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

}  // namespace

// One instance kept until the process ends, so the reference GithubRequests holds to it stays
// valid.
const GithubHosts& default_github_hosts() {
  static const GithubHosts hosts;
  return hosts;
}

Result<GithubSkillLocation> parse_github_skill_url(std::string_view url, const GithubHosts& hosts) {
  std::string s(utf8::trim(url));
  // The order matters: "o/r.git/?x=1" loses the query, then the slash, and only then does ".git"
  // stand at the end to be cut.
  if (auto cut = s.find_first_of("#?"); cut != std::string::npos) s.resize(cut);
  while (s.ends_with('/')) s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  // After these three the checks below need to know one host name. A missing scheme is not added:
  // "github.com/o/r" has "r" at position 2 and is refused.
  replace_all(s, "https://" + hosts.web_www + "/", "https://" + hosts.web + "/");
  replace_all(s, "http://" + hosts.web_www + "/", "https://" + hosts.web + "/");
  replace_all(s, "http://" + hosts.web + "/", "https://" + hosts.web + "/");
  auto segs = split_slash(s);
  GithubSkillLocation loc;
  if (s.find(hosts.raw) != std::string::npos) {
    // Six pieces are scheme, empty, host, owner, repository and branch.
    // "/o/r/main/skills/pdf/SKILL.md" after the host gives branch "main" and path "skills/pdf".
    if (segs.size() < 6 || segs[2] != hosts.raw)
      return fail("Only GitHub skill repos are supported. Paste a " + hosts.web +
                  " URL that contains SKILL.md (not a normal website).");
    loc.owner = segs[3], loc.repo = segs[4], loc.branch = segs[5];
    loc.path = skill_file_rule(join_from(segs, 6));
    return loc;
  }
  if (segs.size() < 3 || segs[2] != hosts.web)
    return fail("Only GitHub is supported for skill install. Use https://" + hosts.web +
                "/owner/repo (with SKILL.md), not a normal website URL.");
  if (segs.size() < 5)
    return fail("Invalid GitHub URL. Expected https://" + hosts.web + "/owner/repo or …/tree/branch/path/to/skill");
  loc.owner = segs[3];
  loc.repo = segs[4];
  // The cut above works at the end of the URL; this one covers "o/r.git/tree/main".
  if (loc.repo.ends_with(".git")) loc.repo.resize(loc.repo.size() - 4);
  auto it = std::find_if(segs.begin(), segs.end(), [](const std::string& x) { return x == "tree" || x == "blob"; });
  // Without "tree" or "blob", branch and path stay empty, meaning the default branch and the root;
  // further segments are ignored.
  if (it == segs.end()) return loc;
  std::size_t i = static_cast<std::size_t>(it - segs.begin());
  if (i + 1 >= segs.size()) return fail("Invalid GitHub tree/blob URL (missing branch)");
  // The branch is one segment and all that follows is the path: "tree/main/skills/pdf" gives
  // "main" and "skills/pdf".
  loc.branch = segs[i + 1];
  loc.path = skill_file_rule(join_from(segs, i + 2));
  return loc;
}

ImportedSkillMd parse_imported_skill_md(std::string_view text) {
  ImportedSkillMd out;
  std::string_view t = utf8::trim(text);
  std::size_t close = t.starts_with("---") ? t.find("---", 3) : std::string_view::npos;
  // Without front matter the text is kept whole and untrimmed as the body, and "unknown" tells the
  // installer to name the skill after its folder.
  if (close == std::string_view::npos) {
    out.name = "unknown";
    out.body = std::string(text);
    return out;
  }
  // "---", "name: x", "---" and "Body" on four lines give the front matter "name: x" and the body
  // "Body".
  std::string_view fm = utf8::trim(t.substr(3, close - 3));
  out.body = std::string(utf8::trim(t.substr(close + 3)));
  std::size_t pos = 0;
  while (pos <= fm.size()) {
    std::size_t nl = fm.find('\n', pos);
    std::string_view line = fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.size() >= 5) {
      // Called only once the key has matched, so key_len never passes the end of the line. White
      // space goes before the quotes, so spaces inside quotes stay. Each line is read alone, and a
      // repeated key keeps its last value.
      auto value = [&](std::size_t key_len, std::string_view chars) {
        return std::string(strip_chars(utf8::trim(line.substr(key_len)), chars));
      };
      if (line.starts_with("name:"))
        out.name = value(5, "\"'");
      else if (line.starts_with("description:"))
        out.description = value(12, "\"'");
      else if (line.starts_with("paths:"))
        out.paths = value(6, "\"'[]");
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> extract_trigger_keywords(std::string_view text) {
  static const std::unordered_set<std::string> stop = {"with", "that", "this", "from", "your", "when",
                                                       "will", "been", "have", "into", "also", "should"};
  std::unordered_set<std::string> words;
  std::size_t pos = 0, start = 0;
  auto take = [&](std::size_t end) {
    // Counted in bytes before lower-casing: "pdf" is dropped, "PDFs" becomes "pdfs", and two
    // letters of two bytes each are long enough.
    if (end - start > 3) {
      std::string w = utf8::to_lower(text.substr(start, end - start));
      if (!stop.contains(w)) words.insert(std::move(w));
    }
  };
  while (pos < text.size()) {
    // at marks where the character begins and decode moves pos behind it, so a separator ends the
    // word at its first byte and the next word starts after its last.
    std::size_t at = pos;
    char32_t c = utf8::decode(text, pos);
    if (!is_alnum(c)) {
      take(at);
      start = pos;
    }
  }
  // The last word has no separator behind it to close it.
  take(text.size());
  std::vector<std::string> out;
  for (auto& w : words) {
    // The set has no order, so with more than 15 words it is unspecified which ones stay.
    if (out.size() == 15) break;
    out.push_back(w);
  }
  return out;
}

std::string encode_segment(std::string_view s) {
  std::string out;
  // Unsigned, so bytes above 0x7F format as two hex digits instead of a negative number. "a b"
  // becomes "a%20b", and "/" becomes "%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Each "/"-separated segment encoded; empty segments dropped.
std::string encode_path(std::string_view path) {
  // "/skills//my pdf/" becomes "skills/my%20pdf", with no slash at either end.
  std::string out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t at = path.find('/', pos);
    auto seg = path.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    if (!seg.empty()) out += (out.empty() ? "" : "/") + encode_segment(seg);
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

}  // namespace varnel::skills

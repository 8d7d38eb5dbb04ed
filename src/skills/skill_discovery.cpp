#include "skills/skill_discovery.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/utf8.hpp"
#include "platform/paths.hpp"

namespace varnel::skills {

namespace fs = std::filesystem;

namespace {

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

// The lines of `text` up to a line that is "---"; returns the offset after it, or npos.
std::size_t front_matter_end(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---") return nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string_view::npos;
}

std::vector<fs::path> skill_files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "SKILL.md" && it->is_regular_file(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

DiscoveredSkill parse_skill_file(std::string_view text) {
  DiscoveredSkill s;
  s.name = "unnamed";
  std::string_view body = text;
  std::size_t first = text.starts_with("---\n") ? 4 : text.starts_with("---\r\n") ? 5 : 0;
  std::size_t end = first ? front_matter_end(text, first) : std::string_view::npos;
  if (end != std::string_view::npos) {
    std::string_view fm = text.substr(first, end - first);
    std::size_t pos = 0;
    while (pos < fm.size()) {
      std::size_t nl = fm.find('\n', pos);
      std::string_view line = fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? fm.size() : nl + 1;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = utf8::trim(line.substr(0, colon));
      auto value = std::string(unquote(utf8::trim(line.substr(colon + 1))));
      if (key == "name" && !value.empty()) s.name = value;
      if (key == "description") s.description = value;
    }
    body = text.substr(end);
  }
  while (body.starts_with('\n')) body.remove_prefix(1);
  s.body = std::string(body);
  return s;
}

std::vector<DiscoveredSkill> discover_skills(const std::optional<std::string>& workspace,
                                             const std::vector<std::string>& config_paths) {
  std::vector<fs::path> roots{platform::data_dir() / "skills"};
  if (workspace) roots.push_back(fs::path(*workspace) / ".varnel" / "skills");
  for (const auto& p : config_paths) {
    if (p.starts_with("~/")) roots.push_back(platform::home_dir() / p.substr(2));
    else if (fs::path(p).is_absolute()) roots.emplace_back(p);
    else if (workspace) roots.push_back(fs::path(*workspace) / p);
  }
  std::vector<DiscoveredSkill> out;
  std::set<std::string> seen;
  for (const auto& root : roots)
    for (const auto& file : skill_files_below(root)) {
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      DiscoveredSkill s = parse_skill_file(text);
      if (!seen.insert(s.name).second) continue;
      s.skill_file = file;
      std::error_code ec;
      if (fs::is_directory(file.parent_path() / "scripts", ec)) s.scripts = file.parent_path() / "scripts";
      out.push_back(std::move(s));
    }
  return out;
}

}  // namespace varnel::skills

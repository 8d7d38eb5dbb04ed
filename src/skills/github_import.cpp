/*
 * Turns a GitHub URL into a list of skill folders or into an installed skill. Both routes parse
 * the URL, refuse ".." segments and settle the branch before any request that names it. Listing
 * filters one recursive tree reply. Installing fetches SKILL.md and the scripts listing, writes
 * the folder, then replaces the table row and last registers a custom skill; files come before the
 * row, so no row is stored for a folder that could not be created.
 */
#include "skills/github_import.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "skills/custom_skills.hpp"
#include "store/db_state.hpp"
#include "store/skills.hpp"
#include "core/json_depth.hpp"

namespace varnel::skills {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// GitHub's API turns away requests that carry no User-Agent header.
constexpr std::string_view kUserAgent = "Varnel/1.0";
constexpr std::string_view kApiAccept = "application/vnd.github.v3+json";
constexpr std::string_view kNoSkillAtPath =
    "No SKILL.md found at this path. This repo may contain multiple skills — use Browse to pick one.";

// A location that names ".." could step outside the repository on the server's side.
Status check_segments(const GithubSkillLocation& loc) {
  // These three hold one segment each, so comparing the whole string is enough; the path has to be
  // walked. encode_segment leaves dots alone, so ".." would reach the request unchanged. Only an
  // exact ".." is refused: "a..b" passes.
  for (std::string_view part : {std::string_view(loc.owner), std::string_view(loc.repo), std::string_view(loc.branch)})
    if (part == "..") return fail("Invalid GitHub URL: '..' is not allowed");
  std::size_t pos = 0;
  while (pos <= loc.path.size()) {
    std::size_t at = loc.path.find('/', pos);
    if (loc.path.substr(pos, at == std::string::npos ? std::string::npos : at - pos) == "..")
      return fail("Invalid GitHub URL: '..' is not allowed");
    if (at == std::string::npos) break;
    pos = at + 1;
  }
  return {};
}

platform::HttpClientOptions client_options(std::chrono::milliseconds per_request) {
  platform::HttpClientOptions o;
  o.timeout = per_request;
  return o;
}

// A case-sensitive test on the end of the whole repository path: "SKILL.md" at the root and
// "tools/pdf/SKILL.md" both pass, "skill.md" does not.
bool qualifies(const std::string& p) {
  return (p.size() >= 8 && p.ends_with("SKILL.md")) || (p.size() >= 10 && p.ends_with("SKILL.yaml"));
}

std::string join_commas(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

}  // namespace

platform::HttpResult<platform::HttpResponse> GithubRequests::get(const std::string& url, bool api) {
  platform::HttpRequest req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  if (api) req.headers.push_back({"Accept", std::string(kApiAccept)});
  return client.send(req, token);
}

std::string GithubRequests::repo_api(const GithubSkillLocation& l) const {
  return hosts.api_base + "/repos/" + encode_segment(l.owner) + "/" + encode_segment(l.repo);
}

// Owner o, repository r, branch main and path "skills/pdf" give "/o/r/main/skills/pdf/SKILL.md"
// after the base. An empty path leaves out its slash as well. A slash inside the branch is sent as
// %2F, while file is appended unencoded.
std::string GithubRequests::raw_file(const GithubSkillLocation& l, std::string_view branch,
                                     std::string_view file) const {
  std::string p = encode_path(l.path);
  return hosts.raw_base + "/" + encode_segment(l.owner) + "/" + encode_segment(l.repo) + "/" + encode_segment(branch) +
         (p.empty() ? "" : "/" + p) + "/" + std::string(file);
}

// Sends a request only when the URL named no branch. A failed request, bad JSON or a missing field
// all end in "main", so a wrong guess shows up as a failure of the caller's next request.
std::string GithubRequests::branch_of(const GithubSkillLocation& l) {
  if (!l.branch.empty()) return l.branch;
  auto r = get(repo_api(l), true);
  if (!r || !r->head.success()) return "main";
  json doc = parse_json(r->body, false);
  if (doc.is_object() && doc.contains("default_branch") && doc["default_branch"].is_string())
    return doc["default_branch"].get<std::string>();
  return "main";
}

// Installing stores this form in the skill's row, so a URL pasted with or without a final slash is
// recorded alike.
std::string trimmed_skill_url(std::string_view url) {
  std::string s(utf8::trim(url));
  while (s.ends_with('/')) s.pop_back();
  return s;
}

Result<json> list_github_repo_skills(std::string_view url, const GithubHosts& hosts,
                                     const platform::CancelToken& token) {
  VR_TRY(loc, parse_github_skill_url(url, hosts));
  VR_CHECK(check_segments(loc));
  GithubRequests gh{hosts, token, platform::HttpClient(client_options(60s))};
  std::string branch = gh.branch_of(loc);
  auto r = gh.get(gh.repo_api(loc) + "/git/trees/" + encode_segment(branch) + "?recursive=1", true);
  if (!r) return fail("Request failed: " + r.error().message);
  if (!r->head.success()) return fail("GitHub API returned " + platform::status_line(r->head.status));
  json doc = parse_json(r->body, false);
  if (doc.is_discarded()) return fail("error decoding response body");
  if (!doc.is_object() || !doc.contains("tree") || !doc["tree"].is_array()) return fail("Invalid tree data");
  std::set<std::string> seen;
  std::vector<json> entries;
  for (const auto& e : doc["tree"]) {
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    const auto& p = e["path"].get_ref<const std::string&>();
    if (!qualifies(p)) continue;
    if (!loc.path.empty() && !p.starts_with(loc.path)) continue;
    // "skills/pdf/SKILL.md" gives the folder "skills/pdf", the name "pdf" and a URL ending in
    // "/tree/main/skills/pdf", a form parse_github_skill_url reads back for the install. A file at
    // the root gives an empty folder, the repository's name and the URL of the branch.
    std::size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos || slash == 0 ? "" : p.substr(0, slash);
    // A folder with both SKILL.md and SKILL.yaml appears once.
    if (!seen.insert(folder).second) continue;
    std::string base = "https://" + hosts.web + "/" + loc.owner + "/" + loc.repo + "/tree/" + branch;
    std::string name =
        folder.empty() ? loc.repo : folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
    entries.push_back({{"name", name},
                       {"url", folder.empty() ? base : fmt::format("{}/{}", base, folder)},
                       {"path", folder},
                       {"type", "skill"}});
  }
  // Names compare by byte, so capitals come before small letters. Folders of the same name keep
  // their order in the tree.
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  if (entries.empty())
    return fail(
        "No SKILL.md found in this GitHub repo. Skills must be Agent Skill packages (folders with SKILL.md), not "
        "arbitrary websites.");
  return json(std::move(entries));
}

Result<json> install_skill_from_repo_path(std::string_view url, const store::DbState& db, const GithubHosts& hosts,
                                          const platform::CancelToken& token) {
  const std::string trimmed = trimmed_skill_url(url);
  VR_TRY(loc, parse_github_skill_url(trimmed, hosts));
  VR_CHECK(check_segments(loc));
  GithubRequests gh{hosts, token, platform::HttpClient(client_options(30s))};
  std::string branch = gh.branch_of(loc);

  auto file = gh.get(gh.raw_file(loc, branch, "SKILL.md"), false);
  if (!file) return fail("Failed to download SKILL.md: " + file.error().message);
  if (!file->head.success()) {
    // Only "main" gets a second try with "master", and that includes the "main" branch_of falls
    // back to. Any other branch was named by the URL or by the repository itself, so its failure
    // is final.
    if (branch != "main") return fail(std::string(kNoSkillAtPath));
    file = gh.get(gh.raw_file(loc, "master", "SKILL.md"), false);
    if (!file) return fail("Failed: " + file.error().message);
    if (!file->head.success()) return fail(std::string(kNoSkillAtPath));
  }
  const std::string text = platform::decode_body_text(file->body, file->head.header("Content-Type"));
  ImportedSkillMd md = parse_imported_skill_md(text);

  std::string name = md.name;
  // "unknown" is the parser's mark for a text without front matter, and an empty name means the
  // front matter gave none. The last path segment then serves: "skills/pdf" gives "pdf", and the
  // root gives "imported-skill".
  if (name.empty() || name == "unknown") {
    std::string_view p = loc.path;
    name = std::string(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
    if (name.empty()) name = "imported-skill";
  }
  // The name becomes a folder directly inside imported_skills.
  if (!plain_file_component(name)) return fail("Invalid skill name: " + name);

  std::vector<std::pair<std::string, std::string>> scripts;
  // Scripts are optional: a failed listing or a reply that is not an array leaves the list empty
  // and the install goes on. The path "skills/pdf" asks for "/contents/skills/pdf/scripts", the
  // root for "/contents/scripts".
  std::string listing =
      gh.repo_api(loc) + "/contents/" + (loc.path.empty() ? "" : encode_path(loc.path) + "/") + "scripts";
  if (auto r = gh.get(listing, true); r && r->head.success()) {
    json doc = parse_json(r->body, false);
    if (doc.is_array())
      for (const auto& e : doc) {
        // Subfolders of scripts are passed over, so nothing below the first level is fetched.
        if (!e.is_object() || !e.contains("type") || e["type"] != "file") continue;
        std::string fname = e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : "";
        std::string dl =
            e.contains("download_url") && e["download_url"].is_string() ? e["download_url"].get<std::string>() : "";
        if (!fname.empty() && !dl.empty()) scripts.emplace_back(fname, dl);
      }
  }
  // Follows the listing, not the downloads: it stays true when single scripts are skipped below.
  const bool has_scripts = !scripts.empty();

  std::error_code ec;
  fs::path folder = platform::data_dir() / "imported_skills" / name;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // The folder gets the whole text with its front matter; the row and the custom skill get only
  // the parsed body.
  VR_CHECK(platform::write_file_atomic(folder / "SKILL.md", text));
  fs::path scripts_dir = folder / "scripts";
  if (has_scripts) {
    fs::create_directories(scripts_dir, ec);
    if (ec) return fail(ec.message());
    // Each script stands alone: one that cannot be fetched or written stops neither the others nor
    // the install.
    for (const auto& [fname, dl] : scripts) {
      if (!plain_file_component(fname)) continue;  // never written outside scripts/
      auto r = gh.get(dl, false);
      // An error page is not a script.
      if (!r || !r->head.success()) continue;
      (void)platform::write_file_atomic(scripts_dir / fname, r->body);
    }
  }
  auto triggers = extract_trigger_keywords(md.description);
  // With scripts, the content also tells its reader where they lie on disk. "{script_name}" stays
  // in the text as a placeholder, since the pieces are joined by plain concatenation and not by
  // fmt.
  std::string content = md.body;
  if (has_scripts)
    content += "\n\n---\n📂 **Executable scripts available at:** `" + scripts_dir.string() +
               "`\nYou can run them with `run_shell`. Example: `run_shell(\"python3 " + scripts_dir.string() +
               "/{script_name}\")`";
  {
    // Taken after all downloads and released at the end of this block, before the custom skill's
    // files are written, so no network or file work holds up other users of the store. The row is
    // the last step that can fail the install; the status of add_custom_skill is dropped.
    auto g = db.lock(store::kDbLockFailedLower);
    if (!g) return fail(g.error());
    VR_CHECK(store::replace_imported_skill(g->conn(),
                                           {name, md.description, content, join_commas(triggers), trimmed, has_scripts,
                                            has_scripts ? scripts_dir.string() : std::string(), md.paths}));
  }
  (void)add_custom_skill(name, name + " (GitHub)", md.description, triggers, content);
  return json{{"name", name},
              {"description", md.description},
              {"has_scripts", has_scripts},
              {"script_count", scripts.size()},
              {"triggers", triggers},
              {"path", folder.string()}};
}

}  // namespace varnel::skills

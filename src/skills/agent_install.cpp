/*
 * Turns a GitHub URL into an installed skill, trying the cheapest source first. It settles the
 * branch, probes for a SKILL.md at the named path, then lists the repository's skills; when either
 * finds a single skill, the work passes to install_skill_from_repo_path. Otherwise it collects the
 * README and file tree, has the model describe them as JSON, and stores the result as a folder, a
 * database row and a custom skill. Most failed fetches only move it on to the next source, and the
 * database lock is taken after all network and model work is done.
 */
#include "skills/agent_install.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "skills/custom_skills.hpp"
#include "store/skills.hpp"
#include "skills/github_import.hpp"
#include "store/db_state.hpp"
#include "core/json_depth.hpp"

namespace varnel::skills {

namespace fs = std::filesystem;

// The keys in this schema are the ones agent_install_skill reads from the answer, so a key renamed
// here must be renamed there too.
const char* const kSkillExtractorSystemPrompt =
    R"PROMPT(You are a skill metadata extractor for an AI agent platform called Varnel.
Your task is to analyze a GitHub repository and extract structured metadata about it as a "skill" (knowledge + instructions that help an AI agent perform specific tasks).

You MUST respond with ONLY valid JSON, no markdown fences, no explanation. The JSON schema:
{
  "name": "lowercase_snake_case_id",
  "display_name": "Human Readable Name",
  "description": "One-line description of what this skill enables an agent to do",
  "triggers": ["keyword1", "keyword2", "keyword3"],
  "content": "The full skill knowledge extracted from the README. Include key instructions, patterns, examples, and usage guidelines that would help an AI agent use this skill effectively. This should be comprehensive but focused.",
  "has_scripts": false,
  "install_notes": "Any setup requirements the user should know about (optional, empty string if none)"
}

Rules:
- "name" must be a valid identifier (lowercase, underscores, no spaces)
- "triggers" should be 5-15 keywords that would indicate a user task needs this skill
- "content" should capture the essential knowledge from the README, not just copy it verbatim
- If the repo contains executable scripts/tools, set has_scripts to true
- Keep "content" under 3000 characters)PROMPT";

namespace {

using namespace std::chrono_literals;

// Lowers the cut to a character boundary, so the result may be a few bytes shorter than n but
// never ends inside a multi-byte character.
std::string cut_bytes(const std::string& s, std::size_t n) { return s.substr(0, utf8::floor_boundary(s, n)); }

// The fallback covers a missing key, a value of another type and a document that is no object. An
// empty string counts as present and is returned as it is.
std::string str_or(const json& v, const char* key, std::string fallback) {
  if (v.is_object() && v.contains(key) && v[key].is_string()) return v[key].get<std::string>();
  return fallback;
}

}  // namespace

Result<json> agent_install_skill(std::string_view url, const store::DbState& db, const llm::LlmClient& client,
                                 const GithubHosts& hosts, const platform::CancelToken& token) {
  const std::string trimmed = trimmed_skill_url(url);
  VR_TRY(loc, parse_github_skill_url(trimmed, hosts));
  // A ".." segment could step outside the repository on the server's side.
  for (std::string_view part : {std::string_view(loc.owner), std::string_view(loc.repo), std::string_view(loc.branch)})
    if (part == "..") return fail("Invalid GitHub URL: '..' is not allowed");
  // The added slashes let one search find a ".." segment at the start, middle or end: "a/.."
  // becomes "/a/../" and is refused, while "a..b" becomes "/a..b/" and passes.
  if (("/" + loc.path + "/").find("/../") != std::string::npos) return fail("Invalid GitHub URL: '..' is not allowed");
  platform::HttpClientOptions options;
  options.timeout = 60s;
  // One client, with its 60-second timeout, serves all the requests made directly in this
  // function.
  GithubRequests gh{hosts, token, platform::HttpClient(options)};
  const std::string repo_api = hosts.api_base + "/repos/" + encode_segment(loc.owner) + "/" + encode_segment(loc.repo);
  const std::string raw_repo = hosts.raw_base + "/" + encode_segment(loc.owner) + "/" + encode_segment(loc.repo) + "/";

  std::string branch = loc.branch;
  if (branch.empty()) {
    // Stands when the repository query fails or names no default branch, so a failed query does
    // not end the installation. A branch given in the URL skips the query altogether.
    branch = "main";
    if (auto r = gh.get(repo_api, true); r && r->head.success()) {
      json doc = parse_json(r->body, false);
      if (doc.is_object() && doc.contains("default_branch") && doc["default_branch"].is_string())
        branch = doc["default_branch"].get<std::string>();
    }
  }
  // Road 1: the named location holds a SKILL.md.
  std::string stripped = encode_path(loc.path);
  // The slash after the path is added only when there is a path. On branch main, "tools/pdf" gives
  // main/tools/pdf/SKILL.md and an empty path gives main/SKILL.md.
  auto probe =
      gh.get(raw_repo + encode_segment(branch) + "/" + (stripped.empty() ? "" : stripped + "/") + "SKILL.md", false);
  if (probe && probe->head.success()) return install_skill_from_repo_path(url, db, hosts, token);
  // Road 2: the repository holds one skill folder.
  if (auto listed = list_github_repo_skills(url, hosts, token)) {
    // Several skills end the call here, because choosing one is left to the user. A listing that
    // fails is not reported and leads on to the model.
    if (listed->size() > 1)
      return fail(fmt::format("This repo has multiple skills ({} SKILL.md). Use Browse to pick which ones to install.",
                              listed->size()));
    std::string one = str_or((*listed)[0], "url", "");
    if (!one.empty()) return install_skill_from_repo_path(one, db, hosts, token);
  }
  // Road 3: the model writes the skill from the README and the tree.
  std::string readme;
  std::string readme_path = loc.path.empty() ? "README.md" : loc.path + "/README.md";
  if (auto r = gh.get(raw_repo + encode_segment(branch) + "/" + encode_path(readme_path), false);
      r && r->head.success()) {
    readme = platform::decode_body_text(r->body, r->head.header("Content-Type"));
    // Limits how much of the prompt the README can take. The limit is in bytes, and the truncation
    // mark comes on top of it.
    if (readme.size() > 6000) readme = cut_bytes(readme, 6000) + "...\n[truncated]";
  }
  std::string tree;
  if (auto r = gh.get(repo_api + "/git/trees/" + encode_segment(branch) + "?recursive=1", true);
      r && r->head.success()) {
    json doc = parse_json(r->body, false);
    if (doc.is_object() && doc.contains("tree") && doc["tree"].is_array()) {
      std::size_t n = 0;
      for (const auto& e : doc["tree"]) {
        // n counts only the paths that were kept, so entries outside the named path do not use up
        // the 200. It also tells the first path, which gets no newline before it.
        if (n == 200) break;
        if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
        const auto& p = e["path"].get_ref<const std::string&>();
        if (!loc.path.empty() && !p.starts_with(loc.path)) continue;
        tree += (n++ ? "\n" : "") + p;
      }
    }
  }
  // Either source alone is enough for the model; only when both are empty is there nothing to
  // analyse.
  if (readme.empty() && tree.empty())
    return fail("Could not fetch any information from this repository. Check the URL and try again.");

  const std::string user = fmt::format(
      "Analyze this GitHub repository and extract skill metadata.\n\nURL: {}\nOwner/Repo: {}/{}\n\n## File "
      "Tree:\n```\n{}"
      "\n```\n\n## README.md:\n{}\n\nRespond with ONLY the JSON object.",
      trimmed, loc.owner, loc.repo, tree, readme);
  auto prompt = protocol::Conversation::prompt(kSkillExtractorSystemPrompt, user);
  auto reply = llm::ask_model(client, prompt, nullptr, llm::WholeReply{}, {.limit_secs = 90});
  if (!reply)
    return fail(fmt::format("LLM analysis failed: {}. Make sure you have an API key configured in Settings → Key Pool.",
                            reply.error().message));
  const std::string answer = llm::reply_text(*reply);
  std::string_view text = answer;
  // Models often wrap JSON in fences or prose, so only the text from the first "{" to the last "}"
  // is parsed. With no such pair the whole answer goes to the parser, and its failure message
  // quotes up to 500 bytes of the answer.
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  std::string_view cut = open != std::string_view::npos && close != std::string_view::npos && close > open
                             ? text.substr(open, close - open + 1)
                             : text;
  json v;
  try {
    // Called without the false used earlier, parse_json throws on bad input, which gives the error
    // message its parser detail.
    v = parse_json(cut);
  } catch (const json::exception& e) {
    return fail(
        fmt::format("Failed to parse LLM response as JSON: {}. Response was: {}", e.what(), cut_bytes(answer, 500)));
  }
  const std::string name = str_or(v, "name", "imported_skill");
  // Falls back to the name read just above, so the order of these two lines matters.
  const std::string display = str_or(v, "display_name", name);
  const std::string description = str_or(v, "description", "Imported from GitHub");
  const std::string content = str_or(v, "content", "");
  // Only a JSON true counts; the string "true" gives false.
  const bool has_scripts = v.is_object() && v.contains("has_scripts") && v["has_scripts"] == true;
  const std::string notes = str_or(v, "install_notes", "");
  std::vector<std::string> triggers;
  // An array from the model is used even if it is empty, and entries that are no strings are
  // skipped. Keywords are drawn from the description only when there is no array.
  if (v.is_object() && v.contains("triggers") && v["triggers"].is_array()) {
    for (const auto& t : v["triggers"])
      if (t.is_string()) triggers.push_back(t.get<std::string>());
  } else {
    triggers = extract_trigger_keywords(description);
  }
  // The model's name becomes one folder directly inside imported_skills.
  if (!plain_file_component(name)) return fail("Invalid skill name: " + name);
  std::error_code ec;
  fs::path folder = platform::data_dir() / "imported_skills" / name;
  // An existing folder is no error, so installing a skill of the same name again reuses it.
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  (void)platform::write_file_atomic(
      folder / "SKILL.md",
      fmt::format("---\nname: {}\ndescription: {}\nsource: {}\n---\n\n{}", name, description, trimmed, content));
  if (!readme.empty()) (void)platform::write_file_atomic(folder / "README.md", readme);
  // The stored text has no front matter, unlike SKILL.md, but ends with the source link. The
  // install notes line appears only when the model gave notes.
  const std::string row_content =
      notes.empty()
          ? fmt::format("{}\n\n---\n🔗 **Source:** {}", content, trimmed)
          : fmt::format("{}\n\n---\n⚠️ **Install Notes:** {}\n🔗 **Source:** {}", content, notes, trimmed);
  {
    // The inner block ends the hold on the database before add_custom_skill runs.
    auto g = db.lock(store::kDbLockFailedLower);
    if (!g) return fail(g.error());
    // Triggers are stored as one comma-separated string: "pdf" and "ocr" become "pdf,ocr".
    std::string tags;
    for (std::size_t i = 0; i < triggers.size(); ++i) tags += (i ? "," : "") + triggers[i];
    VR_CHECK(store::replace_imported_skill(g->conn(), {name, description, row_content, tags, trimmed, has_scripts}));
  }
  (void)add_custom_skill(name, display, description, triggers, row_content);
  return json{
      {"name", name},         {"display_name", display}, {"description", description}, {"has_scripts", has_scripts},
      {"triggers", triggers}, {"install_notes", notes},  {"method", "llm_analysis"}};
}

}  // namespace varnel::skills

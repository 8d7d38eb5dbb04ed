/*
 * Builds one JSON document by layering sources: the built-in manifest is the base, custom manifest
 * entries are appended, then per-user SKILL.md skills whose names are not yet listed. The platform
 * filter runs last, so it covers entries from every source. A source that cannot be read or parsed
 * adds nothing.
 */
#include "skills/skill_manifest.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/utf8.hpp"
#include "skills/custom_skills.hpp"
#include "skills/skill_discovery.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"

namespace varnel::skills {

namespace fs = std::filesystem;

namespace {

// The checks must precede the access: get_ref throws on a non-string, and indexing a const object
// needs an existing key.
bool string_member_is(const json& e, const char* key, std::string_view value) {
  return e.is_object() && e.contains(key) && e[key].is_string() && e[key].get_ref<const std::string&>() == value;
}

std::optional<std::string> slurp_file(const fs::path& p, std::string* error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json builtin_manifest() {
  fs::path path = builtin_skills_dir() / "manifest.json";
  std::string error;
  auto text = slurp_file(path, &error);
  // Keeps the "skills" array in place on failure, so get_skill_manifest can still append the other
  // sources.
  json empty = {{"skills", json::array()}};
  if (!text) {
    log::error("[skills] no bundled manifest at {}: {}", path.string(), error);
    return empty;
  }
  try {
    return parse_json(*text);
  } catch (const json::exception& e) {
    log::error("[skills] {} is not valid JSON: {}", path.string(), e.what());
    return empty;
  }
}

}  // namespace

void remove_json_entry_by_id(json& list, const std::string& id) {
  if (!list.is_array()) return;
  json kept = json::array();
  for (auto& e : list)
    if (!string_member_is(e, "id", id)) kept.push_back(std::move(e));
  list = std::move(kept);
}

// An entry without a platforms array stays, while an empty array hides it everywhere. On a Linux
// build ["windows", "macos"] is removed and ["linux", "macos"] is kept.
void filter_platform_entries(json& list) {
  if (!list.is_array()) return;
  json kept = json::array();
  for (auto& e : list) {
    bool hidden = false;
    if (e.is_object() && e.contains("platforms") && e["platforms"].is_array()) {
      hidden = true;
      for (const auto& p : e["platforms"])
        if (p.is_string() && p.get_ref<const std::string&>() == builtin_platform_name()) hidden = false;
    }
    if (!hidden) kept.push_back(std::move(e));
  }
  list = std::move(kept);
}

json get_skill_manifest() {
  json result = builtin_manifest();
  // Checked afresh before each step. If the built-in document parses but has no such array,
  // nothing is merged and it is returned unchanged.
  auto has_list = [&] { return result.is_object() && result.contains("skills") && result["skills"].is_array(); };
  std::error_code ec;
  fs::path custom = custom_skills_dir() / "manifest.json";
  if (fs::is_directory(custom_skills_dir(), ec))
    if (auto text = slurp_file(custom, nullptr)) {
      json doc = parse_json(*text, false);
      if (!doc.is_discarded() && doc.is_object() && doc.contains("skills") && doc["skills"].is_array() && has_list())
        for (const auto& e : doc["skills"]) result["skills"].push_back(e);
    }
  // Passing no workspace limits discovery to the per-user folder.
  if (has_list())
    for (const auto& s : discover_skills(std::nullopt)) {
      json& list = result["skills"];
      // Names are compared exactly, including case, against entries from both manifests and those
      // added by this loop.
      bool named = false;
      for (const auto& e : list) named = named || string_member_is(e, "name", s.name);
      if (named) continue;
      std::string id = s.name;
      for (auto& c : id)
        if (c == ' ') c = '_';
      // Only spaces are replaced before lower-casing: "Git Helper" gets the id "git_helper".
      list.push_back({{"id", utf8::to_lower(id)},
                      {"name", s.name},
                      {"description", s.description},
                      {"triggers", s.triggers},
                      {"source", "file"},
                      {"location", s.path.string()}});
    }
  if (has_list()) filter_platform_entries(result["skills"]);
  return result;
}

}  // namespace varnel::skills

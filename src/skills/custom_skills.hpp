// The custom skills folder in the roaming app-data folder: one Markdown file per skill
// and manifest.json listing them. Changes of the manifest are serialised within the
// process; the functions may be called from any thread.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/database.hpp"

namespace varnel::skills {

// True for one plain file-name component: not empty, "." or "..", and no "/", "\\", ":"
// or NUL. Every name that becomes a path below a skills or plugins folder passes it.
bool plain_file_component(const std::string& name);

// <roaming app-data>/varnel/custom_skills
std::filesystem::path custom_skills_dir();

// Writes <id>.md with the content and replaces the manifest entry of the id with a new
// one at the end of the list. An id must be one plain file-name component.
Status add_custom_skill(const std::string& id, const std::string& name, const std::string& description,
                        const std::vector<std::string>& triggers, const std::string& content);
// The same for each file in turn, with one manifest update at the end; a file or the
// manifest whose content would not change is not written again.
Status add_custom_skills(const std::vector<store::SkillFile>& files);
// Deletes <id>.md (a failure is ignored) and the id's manifest entry; an id that is not
// there succeeds.
Status remove_custom_skill(const std::string& id);
// A manifest.json that is not a JSON object is renamed to manifest.json.bak and a new
// one started, by both functions above.

}  // namespace varnel::skills

// The skill catalogue the front end shows: the built-in manifest, the custom manifest
// and the per-user SKILL.md skills, with entries meant for other platforms hidden.
// Read afresh on every call; never fails. Any thread.
#pragma once
#include <string>

#include "core/json.hpp"

namespace varnel::skills {

json get_skill_manifest();

// Removes every entry whose `id` is the string `id`; others keep their order.
void remove_json_entry_by_id(json& list, const std::string& id);
// Removes every entry whose `platforms` is a list without this build's platform name.
void filter_platform_entries(json& list);

}  // namespace varnel::skills

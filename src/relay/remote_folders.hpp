// The phone's folder browser (one level of subfolders at a time), folder creation in a
// chosen folder, and its answers to decision points.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace varnel::relay {

// The path without its last component; nothing for a root or the empty path, "" for
// a single relative component.
std::optional<std::string> parent_of(const std::string& path);
// {"name","path"} for each listed subfolder, sorted by name bytes.
json list_subfolders(const std::string& folder);

class RelayService;

void relay_browse_directories(const RelayService& s, const json& frame);
void relay_create_directory_remote(const RelayService& s, const json& frame);
void relay_resolve_decision_remote(const RelayService& s, const json& frame);

}  // namespace varnel::relay

// The SOP home (profile/.varnel/sop) with its flows, workspaces and history folders, the
// text key the flow tables carry for it, and the shared flow-file operations. No state
// and no locks: the folders are re-derived from the profile folder on each call.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assets/flow_files.hpp"
#include "core/result.hpp"
#include "flow/document.hpp"
#include "flow/flow_tools.hpp"

namespace varnel::flow {

namespace fs = std::filesystem;

fs::path sop_home_dir();
std::string to_slash_path(std::string_view p);  // '\' to '/', trailing '/' cut
std::string path_text(const fs::path& p);       // invalid UTF-8 replaced
std::string flow_workspace_key();
Result<fs::path> ensure_sop_dirs();
Result<fs::path> sop_flows_dir();
Result<fs::path> sop_workspace_dir(std::string_view flow_id);
std::vector<fs::path> list_flow_files(const fs::path& folder);
Result<VrFlow> load_flow(const std::string& path);
using assets::is_flow_file_path;
// Validates against `tools` and writes the indented text as <sanitized id>.vrflow.json.
Result<fs::path> write_flow_file(const VrFlow& f, const FlowTools& tools);
// Writes the example flow once, into a flows folder that holds no flow file.
Result<fs::path> seed_example_sop();
// The guarded delete of a flow file and its work folder; the flow id when known.
// Whether the path lies in the flows folder: by its real location, or by its text with
// "." and ".." resolved when it cannot be resolved.
Result<bool> in_sop_flows_dir(const std::string& path);
Result<std::optional<std::string>> delete_sop_file(const std::string& path);
void rewrite_workspace_paths(json& v, std::string_view workspace);

}  // namespace varnel::flow

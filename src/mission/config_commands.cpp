// The configuration and memory commands: show and replace varnel.json, MCP status,
// the permission answer, the project memory file and the governance table.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "mission/mission_services.hpp"
#include "mission/project_config.hpp"
#include "platform/files.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::mission {
namespace {

namespace fs = std::filesystem;

using ConfigParams = ipc::common::One<"workspace">;
using ConfigWriteParams = ipc::common::Two<"workspace", std::string, "configJson", std::string>;
using MemoryParams = ipc::common::Two<"workspaceDir", std::string, "content", std::string>;

// Writes through a uniquely named file in the same folder and a rename, so a reader
// never sees a half-written configuration; an existing file keeps its mode.
Status write_replacing(const fs::path& target, std::string_view bytes) {
  auto done = platform::replace_file(
      target, bytes,
      {.temp_name = [](const fs::path& t) { return t.filename().string() + ".tmp-" + ids::random_hex(6); },
       .new_mode = fs::perms(0644)});
  if (!done) return fail(std::strerror(done.error().err));
  return {};
}

// One writer at a time per memory file, so two appends never lose one.
std::mutex& memory_file_lock(const std::string& path) {
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(table_mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<ojson> sorted(const json& j) { return to_ordered(j); }

const struct {
  const char* id;
  const char* entry_module;
  const char* level;
  bool mutation_tools;
  const char* notes;
} kGovernancePaths[] = {
    {"mission_main", "orchestrator/agent_loop", "full", true,
     "Primary mission loop via execute_tool_calls; Stage 7 seatbelt_shadow/enforce on run_shell"},
    {"followup", "orchestrator/chat", "full", true,
     "Uses execute_tool_calls; Stage 3 TaskMode from DB; Stage 7 seatbelt via same path"},
    {"delegation", "orchestrator + tool_executor", "partial", true,
     "execute_delegation_tool_call: SecurityHook only; Stage 7 seatbelt on run_shell when flags on"},
    {"chat_lightweight", "orchestrator/chat", "none", true,
     "Direct ToolRegistry::call_tool_for in lightweight chat mode"},
    {"execute_step", "orchestrator/chat", "none", true, "Task node execute_step bypasses tool_executor"},
    {"explore", "orchestrator/explore", "none", false, "Read-only explore tool schemas; prompt-constrained"},
    {"lib_shell", "lib", "none", true, "IPC run_shell / execute_jxa commands run outside task governance"},
    {"regression_shell", "orchestrator/agent_loop", "none", false,
     "Post-complete regression check invokes run_shell directly"},
};

}  // namespace

void register_config_commands(ipc::Dispatcher& d) {
  d.sync("get_project_config",
         [](ipc::Call& c) { return sorted(to_json_value(load_project_config(c.params<ConfigParams>().value))); });
  d.sync("get_permission_config", [](ipc::Call& c) {
    return sorted(to_json_value(load_project_config(c.params<ConfigParams>().value).permission));
  });
  d.sync("get_feature_flags", [](ipc::Call& c) {
    return sorted(to_json_value(load_project_config(c.params<ConfigParams>().value).features));
  });
  d.sync("update_project_config", [](ipc::Call& c) -> Result<ojson> {
    auto [workspace, text] = c.params<ConfigWriteParams>();
    if (auto parsed = parse_project_config(text); !parsed) return fail("Invalid config: " + parsed.error());
    if (auto st = write_replacing(project_config_path(workspace), text); !st)
      return fail("Write failed: " + st.error());
    return ojson(nullptr);
  });
  d.sync("respond_permission", [](ipc::Call& c) -> Result<ojson> {
    auto p = c.params<ipc::common::PermissionAnswerParams>();
    if (auto st = services_of(c.registry())
                      ->respond_permission(p.request_id, p.approved, p.for_session.value_or(false), p.task_id);
        !st)
      return fail("Failed to send permission response: " + st.error());
    return ojson(nullptr);
  });
  d.sync("append_to_memory", [](ipc::Call& c) -> Result<ojson> {
    auto [dir, content] = c.params<MemoryParams>();
    const std::string path = dir + "/MEMORY.md";
    std::lock_guard lk(memory_file_lock(path));
    auto read = platform::read_workspace_file(dir, "MEMORY.md");
    if (!read) return fail("Failed to read MEMORY.md: " + read.error());  // keep what is there
    const std::string old = read->value_or("");
    std::string next =
        old.empty() ? "# Project Memory\n\n- " + content + "\n" : utf8::lossy(old) + "\n- " + content + "\n";
    // A link at the name is the user's: one that stays inside is written through to its target,
    // one that leads out left as it is and the save refused with the text that says so.
    if (auto st = platform::write_workspace_file(dir, "MEMORY.md", next, {.at_link = platform::AtLink::Skip}); !st)
      return fail(st.error());
    return ojson("Saved to MEMORY.md");
  });
  d.sync("get_governance_paths", [](ipc::Call&) -> Result<ojson> {
    ojson out = ojson::array();
    for (const auto& p : kGovernancePaths)
      out.push_back(ojson{{"entry_module", p.entry_module},
                          {"id", p.id},
                          {"level", p.level},
                          {"mutation_tools", p.mutation_tools},
                          {"notes", p.notes}});
    return out;
  });
}

}  // namespace varnel::mission

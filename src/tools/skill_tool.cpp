/*
 * Runs a skill by name, or hands back its text when it has no scripts. A call looks in the
 * per-user database first and among the discovered file skills second; both ways end in one
 * runner, which picks the entry script, holds it inside the skill's folder, passes the shell gate
 * and starts the process. An empty optional from the runner means there is no entry script, while
 * a refusal or a failed run is a result, so callers can tell the two apart.
 */
#include "tools/skill_tool.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "mission/project_config.hpp"
#include "platform/path_policy.hpp"
#include "skills/skill_context.hpp"
#include "skills/skill_discovery.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tools/shell.hpp"
#include "tools/shell_gate.hpp"
#include "tools/templates.hpp"
#include "tools/tool_paths.hpp"
#include "tools/args.hpp"
#include "tools/file_reads.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// `from` must not be empty. The search goes on after the inserted text, so a `to` that holds
// `from` is not expanded again and the loop ends.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The error code overload keeps a failed lookup from throwing: it counts as no entry.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The scripts folder of an installed skill that can run, else nothing.
std::optional<std::string> database_scripts_dir(const std::string& skill_name) {
  std::optional<store::SkillScripts> row;
  store::read_user_db([&](store::Connection& c) {
    if (auto r = store::query_skill_scripts_by_name(c, skill_name)) row = std::move(*r);
  });
  // No row, a row without scripts and a folder gone from disk all give nothing, so the caller goes
  // on to the file skills.
  if (!row || row->has_scripts == 0 || row->scripts_dir.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(row->scripts_dir, ec)) return std::nullopt;
  return row->scripts_dir;
}

// Runs the entry script of `dir`, a folder of the skill whose own folder is `skill_dir`;
// nullopt when it has none. Both are taken by their real paths, and neither the scripts
// folder nor the entry may lead out of the skill's own folder by a link.
std::optional<ToolResult> run_entry_script(const std::string& dir, const fs::path& skill_dir, const std::string& input,
                                           const std::optional<std::string>& workspace_dir, const ToolLimits& limits,
                                           const protocol::ShellApproval* approve) {
  const std::string w = workspace_dir.value_or(".");
  const fs::path root = platform::real_path(skill_dir);
  std::error_code ec;
  // The script starts in the workspace folder, where a relative path would lead elsewhere.
  fs::path d = fs::absolute(dir, ec);
  if (ec) d = dir;
  if (!platform::real_path_within(platform::real_path(d), root))
    return fail(fmt::format("Skill scripts directory {} leads outside the skill's folder {}; nothing was run.", dir,
                            root.string()));
  std::string program;
  fs::path entry;
  if (entry_exists(d / "main.py")) {
    entry = d / "main.py";
    // python3 is taken only where python is missing and python3 is found; with neither on the path
    // the name stays python.
    program = on_search_path("python") || !on_search_path("python3") ? "python" : "python3";
  } else if (entry_exists(d / "main.sh")) {
    entry = d / "main.sh";
    program = "sh";
  } else {
    return std::nullopt;
  }
  // Resolved on its own because the entry may be a link that leads out of a folder which passed
  // the check above.
  entry = platform::real_path(entry);
  if (!platform::real_path_within(entry, root))
    return fail(fmt::format("Skill entry point {} leads outside the skill's folder {}; nothing was run.",
                            entry.string(), root.string()));
  // SKILL_DIR is the scripts folder, not the skill's own. With /s/x/scripts and the workspace /w,
  // "${SKILL_DIR}/a ${WORKSPACE}" becomes "/s/x/scripts/a /w".
  std::string arg = replace_all(replace_all(input, "${SKILL_DIR}", d.string()), "${WORKSPACE}", w);
  // Tested after the expansion, so text brought in by a placeholder counts too.
  if (mentions_screencapture(arg) || mentions_screencapture(entry.string())) return fail(kScreencaptureRefusal);
  // The script is a shell command by another name: the gate sees it as its command line.
  if (auto gate =
          pass_shell_gate(program + " " + shell_quote(entry.string()) + " " + shell_quote(arg), workspace_dir, approve);
      !gate)
    return fail(gate.error());
  // The program, path and argument are those the gate saw, but as a list, so no shell splits or
  // expands the input.
  platform::Command cmd = platform::Command::program({program, entry.string(), arg});
  cmd.cwd = fs::path(w);
  cmd.env = {{"SKILL_DIR", d.string()}, {"WORKSPACE", w}};
  return run_process_with_timeout(cmd, limits.shell, limits.exit_drain, LongOutput::spill);
}

}  // namespace

ToolResult run_skill_tool(const std::string& skill_name, const std::string& input,
                          const std::optional<std::string>& workspace_dir, const ToolLimits& limits,
                          const protocol::ShellApproval* approve) {
  // A database skill whose scripts folder exists settles the call: without an entry script it
  // fails and does not fall back to a file skill of the same name.
  if (auto dir = database_scripts_dir(skill_name)) {
    // An installed skill's own folder is the one that holds its scripts folder.
    if (auto r = run_entry_script(*dir, fs::path(*dir).lexically_normal().parent_path(), input, workspace_dir, limits,
                                  approve))
      return std::move(*r);
    return fail(fmt::format("No entry point (main.py or main.sh) found in skill scripts directory: {}", *dir));
  }
  std::vector<std::string> paths;
  if (workspace_dir) paths = mission::load_project_config(*workspace_dir).skills.paths;
  for (const auto& skill : skills::discover_skills(workspace_dir, paths)) {
    // With duplicate names the first skill discovered wins.
    if (skill.name != skill_name) continue;
    if (!skill.scripts_dir) return fmt::format("📚 Skill '{}' content:\n\n{}", skill_name, skill.content);
    if (auto r = run_entry_script(skill.scripts_dir->string(), skill.path.parent_path(), input, workspace_dir, limits,
                                  approve))
      return std::move(*r);
    return fail(fmt::format("No entry point (main.py or main.sh) found in file skill: {}", skill_name));
  }
  return fail(fmt::format("Skill '{}' not found in database or file system", skill_name));
}

// Both sources are functions, so the configuration and the file list are read when they are
// called, not when the sources are built.
skills::ContextSources skill_context_sources() {
  skills::ContextSources sources;
  sources.config_paths = [](const std::string& workspace) {
    return mission::load_project_config(workspace).skills.paths;
  };
  sources.recent_files = [] {
    std::vector<std::string> out;
    for (auto& [path, lines] : file_reads_for_scope(std::nullopt, 10)) out.push_back(std::move(path));
    return out;
  };
  return sources;
}

// The name comes from the entry itself, so schema and handler cannot drift apart.
json use_skill_schema(const std::string& description) {
  json function = {
      {"name", use_skill_entry().name},
      {"description", description},
      {"parameters",
       {{"type", "object"},
        {"properties",
         {{"skill_name",
           {{"type", "string"},
            {"description", "Name of the skill to execute (must match one of the available skills)"}}},
          {"input", {{"type", "string"}, {"description", "Input data, parameters, or instructions for the skill"}}}}},
        {"required", {"skill_name"}}}}};
  return json{{"type", "function"}, {"function", std::move(function)}};
}

namespace {

struct UseSkillArgs {
  std::optional<std::string> skill_name, input;
};
VARNEL_RECORD(UseSkillArgs, field("skill_name", &T::skill_name), field("input", &T::input))

}  // namespace

// A missing skill_name ends the call as an error before any lookup; a missing input becomes an
// empty string.
BuiltinTool use_skill_entry() {
  return {"use_skill", [](const ToolEnv& env, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<UseSkillArgs>();
            VR_TOOL_TRY(skill, required<&UseSkillArgs::skill_name>(a));
            return outcome_of_output(run_skill_tool(skill, a.input.value_or(""), c.ws, env.limits, c.approve_shell));
          }};
}

}  // namespace varnel::tools

// use_skill: runs an installed skill's entry script (main.py, else main.sh) with the
// agent's input, or returns a SKILL.md skill's text. Installed skills (rows of the
// per-user database, read on a connection of this call alone) come before the skills on
// disk. The script runs as a program with an argument list, an environment and a working
// folder; no command line is put together. Blocks until the script ends; stateless.
#pragma once
#include <optional>
#include <string>

#include "skills/skill_context.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

// A script runs past the shell gate, which asks `approve` where run_shell's rule asks.
ToolResult run_skill_tool(const std::string& skill_name, const std::string& input,
                          const std::optional<std::string>& workspace_dir, const ToolLimits& limits = {},
                          const protocol::ShellApproval* approve = nullptr);

// What the skills block reads from folders above it: the project configuration's skill
// paths and the files read in the default scope.
skills::ContextSources skill_context_sources();
// use_skill's run-time entry: offered by the catalogue only while a script skill exists.
BuiltinTool use_skill_entry();
// Its schema, offered with the skills' list as its description.
json use_skill_schema(const std::string& description);

}  // namespace varnel::tools

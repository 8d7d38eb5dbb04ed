// write_file, edit_file and multi_edit_file: the writers of the agent. Each refuses a
// file its task has not read (and the edit tools one changed on disk since), and every
// whole-file write goes through write_file_atomic, so a failure never leaves the target
// truncated and a script keeps its exec bit. Stateless beyond the file-read registry.
#pragma once
#include <string>
#include <vector>

#include "tools/file_reads.hpp"
#include "tools/tool_env.hpp"

namespace varnel::tools {

struct EditPair {
  std::string old_text;
  std::string new_text;
};

ToolResult write_file_tool(const TaskScope& task, const std::string& path, const std::string& content, bool append);
ToolResult edit_file_tool(const TaskScope& task, const std::string& path, const std::string& old_text,
                          const std::string& new_text);
ToolResult multi_edit_file_tool(const TaskScope& task, const std::string& path, const std::vector<EditPair>& edits);

BuiltinTool write_file_entry();
BuiltinTool edit_file_entry();
BuiltinTool multi_edit_file_entry();

}  // namespace varnel::tools

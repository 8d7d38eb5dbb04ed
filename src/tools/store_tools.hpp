// Tools the user installs beside the built-in ones: script tools and tool-store packages
// become plugin files in the per-user plugins folder (an "http" package a custom_tools
// row, written through the process's store). Each call stands alone; the check and
// install commands of a "cli" package run on the calling thread, each a program with its
// arguments (no shell), under the limits and the token. Any thread.
#pragma once
#include <chrono>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"

namespace varnel::ipc {
class Dispatcher;
}
namespace varnel::store {
class DbState;
}

namespace varnel::tools {

// add_script_tool, delete_script_tool and install_store_tool.
void register_store_tool_commands(ipc::Dispatcher& d);

struct StoreToolLimits {
  std::chrono::milliseconds install_check{30000};
  std::chrono::milliseconds auto_install{600000};
};

// A plugin file's text: pretty JSON, members sorted, no final newline.
std::string plugin_file_text(const std::string& name, const std::string& description, const json& parameters,
                             const std::string& exec_type, const std::string& command);

Result<std::string> add_script_tool(const std::string& name, const std::string& description,
                                    const std::string& parameters_json, const std::string& script,
                                    const std::string& exec_type);
Result<std::string> delete_script_tool(const std::string& name);

// Secret values are written into the package as JSON string content, so a quote or a
// backslash in one cannot change the package's structure.
Result<std::string> install_store_tool(const store::DbState& db, const std::string& package_json,
                                       const std::string& tool_name, const std::string& tool_description,
                                       const std::string& tool_type, const std::map<std::string, std::string>& secrets,
                                       const StoreToolLimits& limits = {},
                                       const platform::CancelToken& token = platform::current_token());

}  // namespace varnel::tools

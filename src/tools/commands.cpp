#include "tools/commands.hpp"

#include <fmt/format.h>

#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "tools/external_deps.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/shell.hpp"
#include "tools/store_tools.hpp"

namespace varnel::tools {

namespace {
using ShellParams = ipc::common::One<"command">;
using ScriptParams = ipc::common::One<"script">;
using PluginParams = ipc::common::Two<"name", std::string, "content", std::string>;
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("run_shell", [](ipc::Call& c) -> Result<ojson> {
    auto command = c.params<ShellParams>().value;
    // Nothing stands between this command and the process, so only the main window
    // (the user's own front end) may use it.
    if (c.window() != "main")
      return fail(fmt::format("run_shell is only available to the main window, not '{}'.", c.window()));
    auto r = run_shell_command(command);
    if (!r) return fail(r.error());
    return ojson(*r);
  });
  d.async("execute_jxa", [](ipc::Call& c) -> Result<ojson> {
    (void)c.params<ScriptParams>();
    return fail("execute_jxa is only available on macOS.");
  });
  d.async("create_plugin", [](ipc::Call& c) -> Result<ojson> {
    auto [name, content] = c.params<PluginParams>();
    VR_TRY(file, write_plugin_definition(name, content));
    return ojson(fmt::format("Successfully created plugin at {}", file.string()));
  });
  d.async("load_plugins", [](ipc::Call&) -> Result<ojson> {
    VR_TRY(texts, load_plugin_texts());
    return ojson(texts);
  });
  // Probes several programs, each a child process: kept off the main thread.
  d.sync_off_main("check_external_deps", [](ipc::Call&) -> Result<ojson> { return to_ordered(check_external_deps()); });
  register_store_tool_commands(d);
}

}  // namespace varnel::tools

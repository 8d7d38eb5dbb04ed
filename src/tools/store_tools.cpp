/*
 * Turns tool definitions that arrive as commands into installed tools, and deletes script tools
 * again. The handlers at the end read the parameters and call the functions above them. A package
 * is parsed as sent, filled with its secrets as text and parsed again, then goes by its type to
 * the database or to a plugin file; a "cli" package may run its check and its installer before
 * that. Script tools and packages share one builder for the plugin text. Failures travel back as
 * results, which the handlers turn into replies.
 */
#include "tools/store_tools.hpp"

#include <fmt/format.h>

#include "core/json_depth.hpp"
#include "core/json_type.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "platform/process.hpp"
#include "skills/custom_skills.hpp"
#include "store/custom_tools.hpp"
#include "store/db_state.hpp"
#include "tools/plugin_tools.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// The name becomes part of a path in the plugins folder, so each function that writes or deletes a
// plugin file calls this before it touches the disk or runs a command.
Status check_name(const std::string& name) {
  if (!skills::plain_file_component(name))
    return fail(fmt::format("Invalid tool name '{}': it must be a plain file name.", name));
  return {};
}

// Callers parse without exceptions first and come here only after a failure: the second parse
// throws, and its message is the one the user gets. Text that parses gives an empty string.
std::string reader_error(const std::string& text) {
  try {
    json checked = parse_json(text);
    (void)checked;
    return {};
  } catch (const json::exception& e) {
    return e.what();
  }
}

// Stands in for a package without "parameters": one required string named input. Built once, on
// first use, and shared by reference.
const json& default_plugin_parameters() {
  static const json p = {
      {"type", "object"}, {"properties", {{"input", {{"type", "string"}}}}}, {"required", {"input"}}};
  return p;
}

// A member that is missing or not a string gives the fallback, so a "method" of 5 becomes GET. An
// empty string is a string and is returned as it is.
std::string package_text(const json& doc, const char* key, std::string fallback) {
  if (doc.is_object() && doc.contains(key) && doc[key].is_string()) return doc[key].get<std::string>();
  return fallback;
}

// As package_text, but the caller can tell a missing member from an empty one.
std::optional<std::string> package_opt_text(const json& doc, const char* key) {
  if (doc.is_object() && doc.contains(key) && doc[key].is_string()) return doc[key].get<std::string>();
  return std::nullopt;
}

// The string's content as a JSON string literal holds it, without the quotes.
std::string json_escaped(const std::string& value) {
  // A value a"b dumps as six characters, "a\"b" with its outer quotes, and the four between them
  // are kept. The replace handler swaps invalid UTF-8 for a replacement character where the
  // default would throw.
  std::string quoted = json(value).dump(-1, ' ', false, json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// A package's check and install are shell command lines, as the catalogue writes them
// (pipes and redirections included): the shell reads them, the package's author chose it.
Result<platform::RunResult> run_package_command(const std::string& line, std::chrono::milliseconds limit,
                                                const platform::CancelToken& token) {
  // The limit and the token both reach the process, so a package's command can be ended by time or
  // by the caller.
  platform::RunOptions o;
  o.time_limit = limit;
  o.token = token;
  return platform::run_process(platform::Command::program({"sh", "-c", line}), o);
}

Result<std::string> install_http(const store::DbState& db, const json& pkg, const std::string& name,
                                 const std::string& description) {
  // Headers are stored as JSON text; a package without them stores the word null.
  std::string headers = pkg.is_object() && pkg.contains("headers") ? pkg["headers"].dump() : "null";
  const store::NewCustomTool row{name,
                                 description,
                                 package_text(pkg, "method", "GET"),
                                 package_text(pkg, "url", ""),
                                 headers,
                                 package_text(pkg, "body_template", ""),
                                 std::string(),
                                 std::nullopt};
  // The row is complete before the lock is taken, and the guard holds the connection until the
  // function returns.
  auto g = db.lock();
  if (!g) return fail("DB open failed: " + g.error());
  if (auto saved = store::replace_custom_tool(g->conn(), row); !saved)
    return fail("Failed to save tool: " + saved.error());
  return "Installed HTTP tool: " + name;
}

Status write_plugin(const json& pkg, const std::string& name, const std::string& description,
                    const std::string& exec_type, bool holds_secrets) {
  json params = pkg.is_object() && pkg.contains("parameters") ? pkg["parameters"] : default_plugin_parameters();
  std::string text =
      plugin_file_text(name, "[Store] " + description, params, exec_type, package_text(pkg, "command", ""));
  // Once a secret has been written into the text, the file is asked to be readable and writable by
  // its owner alone; otherwise no mode is given.
  auto mode = holds_secrets ? std::optional(fs::perms::owner_read | fs::perms::owner_write) : std::nullopt;
  VR_CHECK(write_plugin_definition(name, text, mode));
  return {};
}

}  // namespace

// Invalid UTF-8 in a script or description is replaced rather than thrown on, so building the text
// does not fail on odd bytes.
std::string plugin_file_text(const std::string& name, const std::string& description, const json& parameters,
                             const std::string& exec_type, const std::string& command) {
  json doc = {{"execution", {{"command", command}, {"type", exec_type}}},
              {"function", {{"description", description}, {"name", name}, {"parameters", parameters}}}};
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// The parameters need only be valid JSON here; their shape is not looked at before they go into
// the plugin text.
Result<std::string> add_script_tool(const std::string& name, const std::string& description,
                                    const std::string& parameters_json, const std::string& script,
                                    const std::string& exec_type) {
  VR_CHECK(check_name(name));
  json params = parse_json(parameters_json, false);
  if (params.is_discarded()) return fail("Invalid parameters JSON: " + reader_error(parameters_json));
  return create_plugin_tool(name, plugin_file_text(name, "[Script Tool] " + description, params, exec_type, script));
}

Result<std::string> delete_script_tool(const std::string& name) {
  VR_CHECK(check_name(name));
  fs::path file = user_plugins_dir() / (name + ".json");
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and can be deleted.
  if (!fs::exists(fs::symlink_status(file, ec))) return fail("Tool " + name + " not found");
  // remove also returns false when the file is already gone; only a set error code is a failure,
  // so a file that vanished since the test counts as deleted.
  if (!fs::remove(file, ec) && ec) return fail(ec.message());
  return "Deleted tool " + name;
}

Result<std::string> install_store_tool(const store::DbState& db, const std::string& package_json,
                                       const std::string& tool_name, const std::string& tool_description,
                                       const std::string& tool_type, const std::map<std::string, std::string>& secrets,
                                       const StoreToolLimits& limits, const platform::CancelToken& token) {
  // The package is parsed before any secret goes in, so a fault of its own is reported apart from
  // one that substitution brings.
  if (parse_json(package_json, false).is_discarded())
    return fail("Invalid package JSON: " + reader_error(package_json));
  std::string text = package_json;
  for (const auto& [key, value] : secrets) {
    const std::string slot = "{{" + key + "}}", filled = json_escaped(value);
    // With KEY set to a"b, {"command":"run {{KEY}}"} becomes {"command":"run a\"b"}. The position
    // moves past the inserted text, so a value that holds its own slot cannot loop.
    for (std::size_t pos = 0; (pos = text.find(slot, pos)) != std::string::npos; pos += filled.size())
      text.replace(pos, slot.size(), filled);
  }
  json pkg = parse_json(text, false);
  if (pkg.is_discarded()) return fail("Invalid config after secret substitution: " + reader_error(text));
  // Compares texts rather than counting secrets: secrets that match no slot leave the package
  // unchanged and the file mode at its default.
  const bool holds_secrets = text != package_json;

  if (tool_type == "http") return install_http(db, pkg, tool_name, tool_description);
  if (tool_type == "jxa" || tool_type == "mcp" || tool_type == "script") {
    VR_CHECK(check_name(tool_name));
    // A "jxa" package is fixed to that execution type; "mcp" and "script" packages may name their
    // own and fall back to shell.
    std::string exec = tool_type == "jxa" ? "jxa" : package_text(pkg, "exec_type", "shell");
    VR_CHECK(write_plugin(pkg, tool_name, tool_description, exec, holds_secrets));
    return "Installed " + tool_type + " tool: " + tool_name;
  }
  if (tool_type != "cli") return fail("Unknown tool type: " + tool_type);
  VR_CHECK(check_name(tool_name));
  auto check = package_opt_text(pkg, "install_check");
  auto install = package_opt_text(pkg, "auto_install");
  // The installer depends on the check: without an install_check, auto_install is not run at all.
  if (check && !check->empty()) {
    // A check that cannot be started tells nothing: the tool is installed as it stands.
    auto present = run_package_command(*check, limits.install_check, token);
    // Installs only when the check did start and ended without success, and the package brings an
    // installer.
    if (present && !present->success() && install && !install->empty()) {
      log::error("[Store] CLI not found, running: {}", *install);
      // So is an installer that cannot be started: the tool is written, its program may
      // come some other way.
      auto r = run_package_command(*install, limits.auto_install, token);
      // Timeout and cancellation are tested ahead of the plain failure so that each gets its own
      // message instead of the installer's error output.
      if (r && r->timed_out) return fail("Auto-install failed: timed out");
      if (r && r->cancelled) return fail("Auto-install failed: cancelled");
      if (r && !r->success()) return fail("Auto-install failed: " + utf8::lossy(r->stderr_text));
    }
  }
  // Written last, so an installer that ran and failed leaves no plugin file from this call.
  VR_CHECK(write_plugin(pkg, tool_name, tool_description, "shell", holds_secrets));
  return "Installed CLI tool: " + tool_name;
}

namespace {

struct ScriptToolParams {
  std::string name, description, parameters_json, script_content, exec_type;
};
VARNEL_RECORD(ScriptToolParams, field("name", &T::name), field("description", &T::description),
              field("parametersJson", &T::parameters_json), field("scriptContent", &T::script_content),
              field("execType", &T::exec_type))
using ScriptToolNameParams = ipc::common::One<"name">;
// `secrets` stays raw JSON so that the handler can check its shape and name the argument in the
// error.
struct StoreToolParams {
  std::string package_json, tool_name, tool_description, tool_type;
  json secrets;
};
VARNEL_RECORD(StoreToolParams, field("packageJson", &T::package_json), field("toolName", &T::tool_name),
              field("toolDescription", &T::tool_description), field("toolType", &T::tool_type),
              field("secrets", &T::secrets))

}  // namespace

void register_store_tool_commands(ipc::Dispatcher& d) {
  d.async("add_script_tool", [](ipc::Call& c) -> Result<ojson> {
    auto p = c.params<ScriptToolParams>();
    return ipc::reply(add_script_tool(p.name, p.description, p.parameters_json, p.script_content, p.exec_type));
  });
  d.sync("delete_script_tool",
         [](ipc::Call& c) { return ipc::reply(delete_script_tool(c.params<ScriptToolNameParams>().value)); });
  d.async("install_store_tool", [](ipc::Call& c) -> Result<ojson> {
    auto p = c.params<StoreToolParams>();
    const json& raw = p.secrets;
    const auto reject = [](const std::string& reason) {
      return fail("invalid args `secrets` for command `install_store_tool`: " + reason);
    };
    if (!raw.is_object()) return reject(json_type::type_mismatch(raw, "a map"));
    std::map<std::string, std::string> secrets;
    for (const auto& [k, v] : raw.items()) {
      // One value that is not a string rejects the whole call before anything is installed.
      if (!v.is_string()) return reject(json_type::type_mismatch(v, "a string"));
      secrets[k] = v.get<std::string>();
    }
    // Limits found in the registry replace the defaults of 30 seconds for the check and 10 minutes
    // for the installer.
    auto* limits = c.registry().find<StoreToolLimits>();
    return ipc::reply(install_store_tool(c.state<store::DbState>(), p.package_json, p.tool_name, p.tool_description,
                                         p.tool_type, secrets, limits ? *limits : StoreToolLimits{}, c.token()));
  });
}

}  // namespace varnel::tools

/*
 * Finds, runs and stores plugin tools defined as JSON files. Loading scans the user's folder and
 * then the current folder's into one list, and the name check against that shared list is what
 * makes the first definition win. Running takes a definition, fills its command from the
 * arguments, passes the result through the shell gate and only then starts it. Writing stores the
 * text unparsed, so whether it gives a tool is decided by the next scan.
 */
#include "tools/plugin_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "skills/custom_skills.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_files.hpp"
#include "tools/shell.hpp"
#include "tools/shell_gate.hpp"
#include "tools/templates.hpp"
#include "tools/args.hpp"
#include "core/json_depth.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// Gives a pointer into `obj`, valid only while that value lives unchanged, or null when a level is
// missing or has another type. A discarded parse result is no object and gives null too.
const std::string* text_member(const json& obj, const char* outer, const char* inner) {
  if (!obj.is_object()) return nullptr;
  auto o = obj.find(outer);
  if (o == obj.end() || !o->is_object()) return nullptr;
  auto i = o->find(inner);
  return i != o->end() && i->is_string() ? &i->get_ref<const std::string&>() : nullptr;
}

// The folder's *.json files in name order (a fixed order, whatever the file system's).
std::vector<fs::path> definition_files(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, because the loop ends when `ec` is set; a problem with one entry only
    // leaves that entry out.
    std::error_code fec;
    if (it->path().extension() == ".json" && it->is_regular_file(fec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A tool's definition is one small JSON object; past this it is none.
constexpr std::size_t kDefinitionCap = std::size_t{1} << 20;

std::optional<std::string> read_text(const fs::path& p) {
  auto read = platform::read_regular_file(p, kDefinitionCap);
  // A file that could not be read, gave no text or is not valid UTF-8 becomes nullopt, so callers
  // skip it without telling these cases apart.
  if (!read || !*read || utf8::invalid_description(**read)) return std::nullopt;
  return std::move(*read);
}

}  // namespace

fs::path user_plugins_dir() { return platform::data_dir() / "plugins"; }

fs::path workspace_plugins_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".varnel") / "tools" : cwd / ".varnel" / "tools";
}

void scan_plugin_definitions(const fs::path& folder, std::vector<json>& list) {
  // The current folder's own tools are read beneath it with no link followed at any step:
  // a link there names no tool of this folder.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The path must equal the one workspace_plugins_dir builds from the same current folder; if the
  // two drift apart, the folder would be read by the ordinary route, without the rule on links.
  const bool beneath = !ec && folder == cwd / ".varnel" / "tools";
  if (beneath && !platform::workspace_dir_exists(cwd, ".varnel/tools")) return;
  for (const auto& file : definition_files(folder, ec)) {
    std::optional<std::string> text;
    if (!beneath) {
      text = read_text(file);
    } else if (auto read = platform::read_workspace_file(cwd, ".varnel/tools/" + file.filename().string());
               read && *read && !utf8::invalid_description(**read)) {
      text = std::move(**read);
    }
    if (!text) continue;
    json def = parse_json(*text, false);
    const std::string* name = text_member(def, "function", "name");
    // The list already holds what earlier files and the earlier folder gave, so a later definition
    // with the same name is dropped. `name` points into `def` and must not be used after the move
    // below.
    if (def.is_discarded() || !name || name->empty() || find_plugin_tool(list, *name)) continue;
    list.push_back(std::move(def));
  }
}

std::vector<json> load_plugin_tools() {
  std::vector<json> list;
  // The order of the two scans is the precedence: the user's definition hides one of the same name
  // in the current folder.
  scan_plugin_definitions(user_plugins_dir(), list);
  scan_plugin_definitions(workspace_plugins_dir(), list);
  return list;
}

const json* find_plugin_tool(const std::vector<json>& definitions, const std::string& name) {
  // The pointer leads into the caller's vector and is no longer valid once that vector grows or
  // goes away.
  for (const auto& d : definitions)
    if (const std::string* n = text_member(d, "function", "name"); n && *n == name) return &d;
  return nullptr;
}

ToolResult run_plugin_tool(const json& definition, const json& arguments, const ToolLimits& limits,
                           const std::optional<std::string>& workspace_dir, const protocol::ShellApproval* approve) {
  // Without an `execution`.`command` string the template is empty, and that empty command takes
  // the same path through the gate.
  const std::string* type = text_member(definition, "execution", "type");
  const std::string* command = text_member(definition, "execution", "command");
  const std::string tpl = command ? *command : std::string();
  if (type && *type == "jxa") {
    std::string script = fill_custom_tool_template(tpl, arguments);
    // The gate gets the filled text rather than the template, so what it judges is exactly what is
    // run on the next line. A refusal returns from here before anything starts.
    VR_CHECK(pass_shell_gate(script, workspace_dir, approve));
    return run_jxa_script(script, limits);
  }
  // Arguments come from the model: each one reaches the shell as literal text, quoted for
  // the place in the command where it lands.
  std::string filled = fill_shell_template(tpl, arguments);
  VR_CHECK(pass_shell_gate(filled, workspace_dir, approve));
  return run_shell_command(filled, limits);
}

Result<fs::path> write_plugin_definition(const std::string& name, const std::string& content,
                                         std::optional<fs::perms> mode) {
  // The name becomes part of the path below, so it is checked before the folder is created.
  if (!skills::plain_file_component(name))
    return fail(fmt::format("Invalid plugin name '{}': it must be a plain file name.", name));
  // A home folder of "." stands for one that could not be found; going on would put the plugins
  // under whatever folder is current.
  if (platform::home_dir() == ".") return fail("Could not find home directory");
  fs::path dir = user_plugins_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  fs::path file = dir / (name + ".json");
  // The permissions are passed to the write itself rather than set afterwards, so there is no
  // separate step that could fail after the content is in place.
  VR_CHECK(mode ? platform::write_file_atomic(file, content, *mode) : platform::write_file_atomic(file, content));
  return file;
}

ToolResult create_plugin_tool(const std::string& name, const std::string& content) {
  // The file is named after `name`, while the tool is later known by the `function`.`name` inside
  // the content; nothing here compares the two.
  VR_CHECK(write_plugin_definition(name, content));
  return fmt::format("Successfully created and installed plugin: {}", name);
}

Result<std::vector<std::string>> load_plugin_texts() {
  if (platform::home_dir() == ".") return fail("Could not find home directory");
  fs::path dir = user_plugins_dir();
  std::error_code ec;
  // A folder not created yet simply means no plugins. Failing to list an existing one is an error,
  // whereas a single unreadable file is skipped.
  if (!fs::is_directory(dir, ec)) return std::vector<std::string>{};
  auto files = definition_files(dir, ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> out;
  for (const auto& f : files)
    if (auto t = read_text(f)) out.push_back(std::move(*t));
  return out;
}

namespace {

struct CreatePluginArgs {
  // Optional members let an absent argument be told from an empty one; `required` turns the absent
  // case into the tool's error.
  std::optional<std::string> name, content;
};
VARNEL_RECORD(CreatePluginArgs, field("name", &T::name), field("content", &T::content))

}  // namespace

BuiltinTool create_plugin_entry() {
  return {"create_plugin", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<CreatePluginArgs>();
            VR_TOOL_TRY(name, required<&CreatePluginArgs::name>(a));
            VR_TOOL_TRY(content, required<&CreatePluginArgs::content>(a));
            return outcome(create_plugin_tool(name, content));
          }};
}

}  // namespace varnel::tools

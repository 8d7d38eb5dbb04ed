/*
 * Keeps a table of plugin tools that is rebuilt only when the definition files change. Each call
 * to current() lists both plugin folders into a stamp text and compares it with the stored one;
 * equal stamps return the stored table. A rebuild makes a new table, so a caller still holding the
 * old one can go on using it.
 */
#include "tools/plugin_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "tools/plugin_tools.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// What a folder's definitions are read from, as one text: equal texts, equal definitions.
void stamp_folder(const fs::path& folder, std::string& out) {
  // The path is part of the stamp, so moving to another current folder also causes a rebuild.
  out += folder.string();
  out += '\n';
  std::error_code ec;
  std::vector<std::string> lines;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    struct stat st {};
    // When stat fails the name is still stamped, with zeros for size and times.
    if (::stat(it->path().c_str(), &st) != 0) st = {};
    lines.push_back(fmt::format("{}\t{}\t{}.{}\t{}.{}\n", it->path().filename().string(), st.st_size, st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  }
  // Directory order is not fixed; unsorted, an unchanged folder could give a different stamp.
  std::sort(lines.begin(), lines.end());
  for (auto& l : lines) out += l;
}

protocol::ToolEntry entry_of(json definition, const std::shared_ptr<const ToolEnv>& env) {
  protocol::ToolEntry e;
  // Relies on load_plugin_tools passing on only definitions with a non-empty string name. Name and
  // schema are copied out before the definition is moved into the handler.
  e.name = definition["function"]["name"].get<std::string>();
  e.schema = json{{"type", "function"}, {"function", definition["function"]}};
  e.traits.kind = protocol::ToolKind::Runtime;
  e.handler = [env, def = std::move(definition)](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    std::optional<std::string> ws;
    if (!ctx.workspace.empty()) ws = std::string(ctx.workspace);
    return outcome_of_output(run_plugin_tool(def, call.args, env->limits, ws, ctx.approve_shell));
  };
  return e;
}

}  // namespace

PluginEntries::PluginEntries(std::shared_ptr<const ToolEnv> env) : env_(std::move(env)) {}

std::shared_ptr<const protocol::ToolTable> PluginEntries::current() const {
  // The stamp is taken before the files are loaded: one changed in between leaves an older stamp
  // behind, so the next call rebuilds.
  std::string stamp;
  stamp_folder(user_plugins_dir(), stamp);
  stamp_folder(workspace_plugins_dir(), stamp);
  std::lock_guard lock(mu_);
  if (table_ && stamp == stamp_) return table_;
  auto table = std::make_shared<protocol::ToolTable>();
  for (auto& d : load_plugin_tools()) table->add(entry_of(std::move(d), env_));
  stamp_ = std::move(stamp);
  table_ = std::move(table);
  return table_;
}

const PluginEntries& plugin_entries() {
  static const PluginEntries set(std::make_shared<const ToolEnv>(ToolEnv{std::make_shared<ToolServices>(), {}}));
  return set;
}

}  // namespace varnel::tools

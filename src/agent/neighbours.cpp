#include "agent/neighbours.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "context/token_budget.hpp"
#include "core/log.hpp"
#include "mission/task_ops.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "store/db_state.hpp"

namespace varnel::agent {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool file_exists_in_tree(const fs::path& root, std::string_view name) {
  std::error_code ec;
  std::string want = lower_ascii(fs::path(std::string(name)).filename().string());
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::string fname = e.path().filename().string();
    if (e.is_directory(ec)) {
      if (fname.starts_with(".") || fname == "node_modules" || it.depth() >= 6) it.disable_recursion_pending();
      continue;
    }
    if (lower_ascii(fname) == want) return true;
  }
  return false;
}

std::size_t estimate_message_tokens(const json& messages) {
  return static_cast<std::size_t>(context::estimate_message_tokens(messages));
}

void save_task_message(const llm::LlmClient& client, const std::string& task_id, const std::string& role,
                       const std::string& content) {
  mission::save_task_message(client, task_id, role, content);
}

void emit_task_update(const llm::LlmClient& client, const std::string& task_id, const std::string& status,
                      const std::string& message) {
  mission::emit_task_update(client, task_id, std::nullopt, status, message, std::nullopt);
}

void emit_sandbox_focus(const llm::LlmClient& client, const std::string& type, const std::string& title,
                        const std::string& content, const std::optional<std::string>& path) {
  mission::emit_sandbox_focus(client.app.get(), type, title, content, path);
}

Status set_task_status(const llm::LlmClient& client, const std::string& task_id, const std::string& status) {
  return mission::set_task_status(client, task_id, status);
}

std::optional<AgentProfile> load_mission_agents(const llm::LlmClient&, std::string_view) { return std::nullopt; }

// ---- the tool round ---------------------------------------------------------------

namespace {

json schema(const std::string& name, const std::string& description, json properties, json required) {
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

const std::vector<json>& catalogue() {
  static const std::vector<json> tools = {
      schema("read_file", "Read a text file of the workspace.",
             {{"path", {{"type", "string"}}}, {"start_line", {{"type", "integer"}}}, {"end_line", {{"type", "integer"}}}},
             {"path"}),
      schema("write_file", "Create or replace a file of the workspace with the given content.",
             {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}, {"path", "content"}),
      schema("list_directory", "List a folder of the workspace.", {{"path", {{"type", "string"}}}}, json::array()),
      schema("run_shell", "Run a bash command line in the workspace folder.", {{"command", {{"type", "string"}}}},
             {"command"}),
      schema("task_complete", "Finish the mission with a summary of what was done.",
             {{"summary", {{"type", "string"}}}}, {"summary"}),
  };
  return tools;
}

bool listed(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// The path inside the workspace, or nothing when it would leave it.
std::optional<fs::path> confined(const std::string& workspace, const std::string& path) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::path(workspace), ec);
  if (ec) return std::nullopt;
  fs::path p = fs::path(path).is_absolute() ? fs::path(path) : root / path;
  p = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  auto rel = p.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return p;
}

std::string call_tool(const std::string& name, const json& args, ToolExecContext& ctx, ToolRoundOutcome& out) {
  auto str = [&](const char* k) -> std::optional<std::string> {
    if (args.contains(k) && args[k].is_string()) return args[k].get<std::string>();
    return std::nullopt;
  };
  if (name == "task_complete") {
    out.completed = true;
    out.completion_text = str("summary").value_or("Task completed.");
    return "Task marked complete.";
  }
  if (name == "run_shell") {
    auto cmd = str("command");
    if (!cmd) return "Error: missing 'command'";
    auto r = run_shell_in(ctx.workspace, *cmd, ctx.cancel);
    return r ? *r : "Error: " + r.error();
  }
  if (name != "write_file" && name != "read_file" && name != "list_directory")
    return "Error: unknown tool '" + name + "'";
  auto path = str("path");
  if (name == "list_directory" && !path) path = ".";
  if (!path) return "Error: missing 'path'";
  auto p = confined(ctx.workspace, *path);
  if (!p) return "Error: path is outside the workspace: " + *path;
  std::error_code ec;
  if (name == "write_file") {
    auto content = str("content");
    if (!content) return "Error: missing 'content'";
    bool existed = fs::exists(*p, ec);
    fs::create_directories(p->parent_path(), ec);
    std::ofstream f(*p, std::ios::binary | std::ios::trunc);
    f << *content;
    f.close();
    if (!f) return "Error: could not write " + *path;
    if (ctx.memory)
      ctx.memory->artifacts.push_back({*path, existed ? "modified" : "created", p->extension().string(), {}, ctx.iteration});
    return "Wrote " + std::to_string(content->size()) + " bytes to " + *path;
  }
  if (name == "read_file") {
    std::ifstream f(*p, std::ios::binary);
    if (!f) return "Error: could not read " + *path;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    if (ctx.memory) {
      ctx.memory->artifacts.push_back({*path, "read", p->extension().string(), {}, ctx.iteration});
      ctx.memory->files_read.push_back(
          {*path, {static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), text.size(), ctx.iteration}});
    }
    return utf8::lossy(text);
  }
  if (name == "list_directory") {
    std::vector<std::string> names;
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string() + (it->is_directory() ? "/" : ""));
    if (ec) return "Error: " + ec.message();
    std::sort(names.begin(), names.end());
    std::string out_text;
    for (auto& n : names) out_text += n + "\n";
    return out_text.empty() ? "(empty)" : out_text;
  }
  return "Error: unknown tool '" + name + "'";
}

}  // namespace

json tool_schemas_filtered(const std::vector<std::string>& names, const std::vector<std::string>& deny) {
  json out = json::array();
  for (const auto& t : catalogue()) {
    std::string n = t["function"]["name"];
    if (listed(names, n) && !listed(deny, n)) out.push_back(t);
  }
  return out;
}

json tool_schemas_allowed(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  json out = json::array();
  for (const auto& t : catalogue()) {
    std::string n = t["function"]["name"];
    if ((allow.empty() || listed(allow, n)) && !listed(deny, n)) out.push_back(t);
  }
  return out;
}

ToolRoundOutcome execute_tool_calls(const json& tool_calls, ToolExecContext& ctx) {
  ToolRoundOutcome out;
  for (const auto& call : tool_calls) {
    std::string id = call.value("id", "");
    std::string name;
    json args = json::object();
    std::string content;
    if (call.contains("function") && call["function"].is_object()) {
      name = call["function"].value("name", "");
      const auto& a = call["function"].contains("arguments") ? call["function"]["arguments"] : json();
      if (a.is_string()) {
        args = json::parse(a.get<std::string>(), nullptr, false);
        if (args.is_discarded() || !args.is_object()) content = "Error: tool arguments are not a JSON object";
      } else if (a.is_object()) {
        args = a;
      }
    }
    if (content.empty()) {
      if (ctx.cancel.cancelled()) break;
      content = call_tool(name, args.is_object() ? args : json::object(), ctx, out);
    }
    out.results.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}});
  }
  return out;
}

Result<std::string> run_shell_in(const fs::path& workspace, const std::string& command,
                                 const platform::CancelToken& cancel) {
  auto cmd = platform::Command::shell(command);
  cmd.cwd = workspace;
  platform::RunOptions opt;
  opt.time_limit = std::chrono::seconds(120);
  opt.token = cancel;
  opt.stdout_cap = 256 * 1024;
  opt.stderr_cap = 64 * 1024;
  auto r = platform::run_process(cmd, opt);
  if (!r) return fail(r.error());
  std::string text = utf8::lossy(r->stdout_text);
  if (!r->stderr_text.empty()) text += (text.empty() ? "" : "\n") + utf8::lossy(r->stderr_text);
  if (r->cancelled) return fail("CANCELLED");
  if (r->timed_out) return fail("command timed out after 120 seconds\n" + text);
  if (!r->status.success())
    return fail("exit code " + std::to_string(r->status.code.value_or(-1)) + (text.empty() ? "" : "\n" + text));
  return text.empty() ? std::string("(no output)") : text;
}

}  // namespace varnel::agent

#include "tools/tool_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include "core/utf8.hpp"
#include "tools/apply_patch.hpp"
#include "tools/args.hpp"
#include "tools/edit_tools.hpp"
#include "tools/list_directory.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/read_tools.hpp"
#include "tools/search_tools.hpp"
#include "tools/shell.hpp"
#include "tools/skill_tool.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::tools {

namespace {

constexpr std::array<std::string_view, 20> kMediaTools = {
    "pdf_merge",    "pdf_split",     "pdf_rotate",   "audio_clip",    "image_icon",     "text_stats",   "transcribe",
    "pdf_inspect",  "pdf_encrypt",   "pdf_decrypt",  "pdf_compress",  "video_to_gif",   "image_stitch", "media_convert",
    "audio_extract", "image_convert", "color_extract", "image_compress", "whisper_models", "video_extract_frame"};

bool is_media_tool(std::string_view n) {
  for (auto m : kMediaTools)
    if (m == n) return true;
  return false;
}

const char* kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "Null";
    case json::value_t::boolean: return "Boolean";
    case json::value_t::string: return "String";
    case json::value_t::array: return "Array";
    case json::value_t::object: return "Object";
    default: return "Number";
  }
}

// "insp_call_{ms}", with a per-process count after it so that two inspections started
// in one millisecond are still told apart.
std::string inspection_id() {
  static std::atomic<std::uint64_t> next{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("insp_call_{}_{}", std::max<std::int64_t>(ms.count(), 0), next.fetch_add(1));
}

}  // namespace

ToolRegistry::ToolRegistry(std::shared_ptr<ToolServices> services, ToolLimits limits)
    : services_(services ? std::move(services) : std::make_shared<ToolServices>()), limits_(limits) {}

ToolResult ToolRegistry::call_tool_for(std::string_view name_view, json a, std::optional<std::string> ws,
                                       std::optional<std::string> task) const {
  const std::string name(name_view);
  ToolServices& sv = *services_;
#define VR_REQ(var, key)                                   \
  auto var##_opt = arg_text(a, key);                       \
  if (!var##_opt) return fail(missing_arg(key));           \
  const std::string& var = *var##_opt
#define VR_PATH(var, key, restrict)                        \
  VR_REQ(var##_raw, key);                                  \
  auto var##_res = resolve_tool_path(var##_raw, ws, restrict); \
  if (!var##_res) return fail(var##_res.error());          \
  const std::string& var = *var##_res

  if (name == "run_shell") {
    VR_REQ(command, "command");
    return run_shell_command(ws ? shell_in_dir(*ws, command) : command, limits_);
  }
  if (name == "read_file") {
    // Devices and descriptors keep read_file's own refusal, ahead of the private-file one.
    if (auto given = arg_text(a, "path"))
      if (auto refused = special_file_refusal(std::string(*given))) return fail(*refused);
    VR_PATH(path, "path", false);
    return read_file_tool(task, path, arg_count(a, "start_line"), arg_count(a, "end_line"));
  }
  if (name == "analyze_image") {
    VR_PATH(path, "path", false);
    return read_image_tool(path);
  }
  if (name == "write_file") {
    VR_PATH(path, "path", true);
    VR_REQ(content, "content");
    auto mode = arg_text(a, "mode");
    bool append = mode && utf8::to_lower(*mode) == "append" && mode->size() == 6;
    return write_file_tool(task, path, content, append);
  }
  if (name == "edit_file") {
    VR_PATH(path, "path", true);
    VR_REQ(old_text, "old_text");
    VR_REQ(new_text, "new_text");
    return edit_file_tool(task, path, old_text, new_text);
  }
  if (name == "multi_edit_file") {
    VR_PATH(path, "path", true);
    const json* edits = arg_array(a, "edits");
    if (!edits) return fail("Missing 'edits' array argument");
    std::vector<EditPair> pairs;
    for (const auto& e : *edits) pairs.push_back({arg_text(e, "old_text").value_or(""), arg_text(e, "new_text").value_or("")});
    return multi_edit_file_tool(task, path, pairs);
  }
  if (name == "apply_patch") {
    auto patch = arg_text(a, "patch");
    if (!patch) patch = arg_text(a, "input");
    if (!patch) return fail(missing_arg("patch"));
    if (ws && sv.patch_receipts_enabled(*ws)) {
      auto r = apply_patch_tool(task, *patch, ws);
      if (!r) return fail(r.error());
      if (task && !task->empty()) sv.stash_patch_outcome(*task, std::move(r->changes), r->summary);
      return std::move(r->summary);
    }
    return write_patch_files(task, *patch, ws);
  }
  if (name == "glob_files") {
    VR_REQ(pattern, "pattern");
    VR_TRY(folder, resolve_tool_folder(arg_text(a, "search_path"), ws));
    return glob_files_tool(pattern, folder, limits_);
  }
  if (name == "search_files") {
    VR_REQ(query, "query");
    VR_TRY(folder, resolve_tool_folder(arg_text(a, "search_path"), ws));
    return search_files_tool(query, folder, arg_flag(a, "is_regex"), limits_);
  }
  if (name == "list_directory") {
    VR_TRY(folder, resolve_tool_folder(arg_text(a, "path"), ws));
    return list_directory_tool(folder, arg_count(a, "max_depth"));
  }
  if (name == "execute_jxa") return fail("execute_jxa is only available on macOS.");
  if (name == "execute_hammerspoon") return fail("execute_hammerspoon is only available on macOS.");
  if (name == "use_skill") {
    VR_REQ(skill, "skill_name");
    return run_skill_tool(skill, arg_text(a, "input").value_or(""), ws, limits_);
  }
  if (name == "create_plugin") {
    VR_REQ(pname, "name");
    VR_REQ(content, "content");
    return create_plugin_tool(pname, content);
  }
  if (name == "web_search") {
    VR_REQ(query, "query");
    return sv.web_search(query, arg_text(a, "engine"), arg_flag(a, "deep"));
  }
  if (name == "image_search") {
    VR_REQ(query, "query");
    return sv.image_search(query, arg_count(a, "count"));
  }
  if (name == "read_url") {
    VR_REQ(url, "url");
    return sv.read_url(url, arg_count(a, "max_chars"));
  }
  if (name == "browse_url") {
    VR_REQ(url, "url");
    auto r = sv.read_url(url, arg_count(a, "max_chars"));
    if (!r) return fail(fmt::format("Failed to browse {}: {}", url, r.error()));
    return fmt::format("__BROWSE_URL__:{}\n\n{}", url, *r);
  }
  if (name == "download_file") {
    VR_REQ(url, "url");
    VR_PATH(save_path, "save_path", true);
    return sv.download_file(url, save_path);
  }
  if (name == "fetch_api_response") {
    VR_REQ(url, "url");
    return sv.fetch_api_response(url, arg_text(a, "method"), arg_text(a, "body"));
  }
  if (name == "check_network_routing") return sv.check_network_routing(arg_text(a, "host"), ws);
  if (name == "get_db_status") return sv.get_db_status(ws);
  if (name == "inspect_db_table") {
    VR_REQ(table, "table_name");
    return sv.inspect_db_table(table, arg_count(a, "limit"), ws);
  }
  if (name == "inspect_webpage") {
    if (!sv.has_app_runtime()) return fail("inspect_webpage requires the desktop app runtime (AppHandle not available).");
    auto r = sv.inspect_webpage(inspection_id(), arg_text(a, "url"));
    if (!r) return fail(fmt::format("inspect_webpage failed: {}", r.error()));
    return sv.format_inspect_report(*r);
  }
  if (name == "lsp_definition" || name == "lsp_references" || name == "lsp_diagnostics") {
    if (!ws) return fail("LSP tools require a workspace_dir (open a project folder first).");
    return sv.lsp_tool(*ws, name, a);
  }
  if (name == "generate_image" || name == "generate_video") {
    VR_REQ(prompt, "prompt");
    VR_REQ(output, "output_path");
    // The generated file is a write like any other: the same path check, the given text kept.
    if (auto checked = resolve_tool_path(output, ws, true); !checked) return fail(checked.error());
    return sv.generate(ws, name == "generate_image" ? "image" : "video", prompt,
                       arg_text(a, "negative_prompt").value_or(""), output);
  }
  if (is_media_tool(name)) return sv.media_tool(name, a, ws);
#undef VR_PATH
#undef VR_REQ
  const auto plugins = load_plugin_tools();
  if (const json* plugin = find_plugin_tool(plugins, name)) return run_plugin_tool(*plugin, a, limits_, ws);
  return sv.custom_http_tool(name, a);
}

json json_type_name(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = kind_name(it.value());
    return out;
  }
  if (v.is_array()) return fmt::format("Array<{}>", v.empty() ? "Empty" : kind_name(v.front()));
  return v;
}

}  // namespace varnel::tools

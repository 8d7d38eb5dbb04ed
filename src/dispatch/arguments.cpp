// Argument parsing with control-character repair, required keys, activity events.
#include "core/utf8.hpp"
#include "core/text.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/risk_guards.hpp"

namespace varnel::dispatch {

std::string compact(const json& j) {
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

Result<json> parse_tool_arguments(std::string_view raw) {
  auto text = utf8::trim(raw);
  if (text.empty()) return json::object();
  auto first = json::parse(text, nullptr, false);
  if (!first.is_discarded()) return first;
  std::string repaired;
  repaired.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\t': repaired += "\\t"; break;
      case '\r':
        repaired += "\\n";
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      case '\n': repaired += "\\n"; break;
      case '\b': repaired += "\\b"; break;
      case '\f': repaired += "\\f"; break;
      default: repaired += c;
    }
  }
  try {
    return json::parse(repaired);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::optional<std::string> required_argument_error(Round& r, const std::string& name, const json& args) {
  const std::string& key = traits_of(r.entry(name)).required_arg;
  if (key.empty()) return std::nullopt;
  bool present = args.is_object() && args.contains(key) && args[key].is_string();
  if (present) return std::nullopt;
  r.system("⚠️ " + name + " called without '" + key + "'");
  return "Error: Missing required '" + key + "' argument for tool '" + name + "'. You must provide it.";
}

namespace {
std::string file_name(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}
}  // namespace

void emit_tool_activity(Round& r, const std::string& name, const std::string& call_id, const json& args) {
  std::string_view target;
  for (auto key : {"path", "file_path", "query", "pattern", "command", "url"}) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) {
      target = args[key].get_ref<const std::string&>();
      break;
    }
  }
  auto cut = utf8::take(target, 80);
  std::string preview = cut.empty() ? name : name + " · " + std::string(cut);
  r.host.emit(platform::events::AgentToolStart{r.ctx.task_id, r.agent.run_id, name, call_id, preview});
  r.host.emit(platform::events::AgentNow{r.ctx.task_id, r.agent.run_id, preview});
}

void emit_sandbox_focus(Round& r, const std::string& type, const std::string& title, const std::string& content,
                        const std::optional<std::string>& path) {
  r.host.emit(platform::events::SandboxFocus{type, title, content, path});
}

void emit_tool_focus(Round& r, const protocol::ToolTraits& traits, const std::string& arguments, const std::string& output) {
  using protocol::Focus;
  if (traits.focus == Focus::None) return;
  json args = json::object();
  if (auto p = json::parse(arguments, nullptr, false); !p.is_discarded()) args = std::move(p);
  auto take = [](std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); };
  if (traits.focus == Focus::Read) {
    std::string path(sandbox::arg_text(args, "path"));
    emit_sandbox_focus(r, "code", "👁️ " + file_name(path), take(output, 2000), path);
  } else if (traits.focus == Focus::Terminal) {
    emit_sandbox_focus(r, "terminal", "$ " + take(sandbox::arg_text(args, "command"), 80), take(output, 3000),
                       std::nullopt);
  } else if (traits.focus == Focus::Written) {
    std::string path(sandbox::arg_text(args, "path"));
    std::string lower = path;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto ends = [&](std::initializer_list<std::string_view> exts) {
      for (auto e : exts)
        if (lower.ends_with(e)) return true;
      return false;
    };
    if (ends({".html", ".htm"})) emit_sandbox_focus(r, "html", "📄 " + file_name(path), "", path);
    else if (ends({".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}))
      emit_sandbox_focus(r, "image", "🖼️ " + file_name(path), "", path);
    else emit_sandbox_focus(r, "code", "📝 " + file_name(path), take(output, 2000), path);
  }
}

}  // namespace varnel::dispatch

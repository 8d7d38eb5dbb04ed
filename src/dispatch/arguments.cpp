// Argument parsing with control-character repair, required keys, activity events.
#include <fmt/format.h>

#include "core/json_lean.hpp"
#include "core/utf8.hpp"
#include "core/text.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/risk_guards.hpp"
#include "core/json_depth.hpp"

namespace varnel::dispatch {

// Turns tool-call JSON into text and back, and reports calls to the host as events. The compact
// writers share one path: compact_into runs the serializer into a TextSink, whose callback cuts,
// counts, gathers or compares the pieces; compact itself builds the whole string and gives empty
// text when that throws. In the other direction parse_tool_arguments makes json from raw text.
// required_argument_error and emit_tool_activity work on parsed arguments, while emit_tool_focus
// picks single members out of the argument text. Nothing is kept between calls.
std::string compact(const json& j) {
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

namespace {
// The compact text of a value, written into a sink instead of one string, so that a
// long value is never held whole only to be cut or compared.
template <class Write>
class TextSink : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit TextSink(Write w) : write_(std::move(w)) {}
  void write_character(char c) override { write_(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t n) override { write_(std::string_view(s, n)); }

 private:
  Write write_;
};

// False means the serializer or the callback threw. Pieces already passed on stay with the
// callback, so a caller must drop or rebuild what it gathered.
template <class Write>
bool compact_into(const json& j, Write w) {
  try {
    nlohmann::detail::serializer<json> out(std::make_shared<TextSink<Write>>(std::move(w)), ' ',
                                           json::error_handler_t::replace);
    out.dump(j, false, false, 0);
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

// The cap counts bytes, and size goes on growing once the text is full, which shows that something
// was cut: {"a":1} with cap 4 gives the text {"a" and size 7.
CompactPrefix compact_prefix(const json& j, std::size_t cap) {
  CompactPrefix p;
  const bool ok = compact_into(j, [&](std::string_view s) {
    if (p.text.size() < cap) p.text.append(s.substr(0, cap - p.text.size()));
    p.size += s.size();
  });
  if (!ok) p = {};
  return p;
}

// Serializes twice: the first pass only measures, so that the second can fill a string reserved at
// its final size.
std::string compact_sized(const json& j) {
  std::size_t size = 0;
  if (!compact_into(j, [&](std::string_view s) { size += s.size(); })) return compact(j);
  std::string out;
  out.reserve(size);
  if (!compact_into(j, [&](std::string_view s) { out.append(s); })) return compact(j);
  return out;
}

bool compacts_to(const json& j, std::string_view text) {
  std::size_t at = 0;
  bool same = true;
  const bool ok = compact_into(j, [&](std::string_view s) {
    // The guard also keeps substr in range: while every piece has matched, at is no larger than
    // text.size(), but after a mismatch it may run past it.
    if (same) same = text.substr(at, s.size()) == s;
    at += s.size();
  });
  // Matching pieces alone would accept a text that goes on after the value; the length test
  // rejects it.
  return ok && same && at == text.size();
}

Result<json> parse_tool_arguments(std::string_view raw) {
  auto text = utf8::trim(raw);
  if (text.empty()) return json::object();
  // Depth is tested on the text itself, before either parser sees it.
  if (json_too_deep(text, kJsonDepthLimit)) return fail(fmt::format("nested deeper than {} levels", kJsonDepthLimit));
  auto first = parse_json_lean(text);
  if (!first.is_discarded()) return first;
  // Repair comes only after the plain parse has failed, because it rewrites control characters
  // everywhere, and a valid text may have line breaks between its tokens.
  std::string repaired;
  repaired.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\t':
        repaired += "\\t";
        break;
      case '\r':
        // A carriage return, alone or with the line feed after it, becomes one escaped line break.
        repaired += "\\n";
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      case '\n':
        repaired += "\\n";
        break;
      case '\b':
        repaired += "\\b";
        break;
      case '\f':
        repaired += "\\f";
        break;
      default:
        repaired += c;
    }
  }
  if (auto second = parse_json_lean(repaired); !second.is_discarded()) return second;
  try {
    // Parsed once more because the lean parser only says that it failed, while the exception here
    // carries the message for the answer.
    return parse_json(repaired);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::optional<std::string> required_argument_error(Round& r, const std::string& name, const json& args) {
  const std::string& key = traits_of(r.entry(name)).required_arg;
  if (key.empty()) return std::nullopt;
  // A null or a number under the key counts as missing; an empty string passes.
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
  // The order is the priority. The first key holding a string wins even if that string is empty,
  // and the preview is then the bare tool name.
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

void emit_tool_focus(Round& r, const protocol::ToolTraits& traits, const std::string& arguments,
                     const std::string& output) {
  using protocol::Focus;
  if (traits.focus == Focus::None) return;
  // Only the member the focus shows is read: an edit's arguments may be megabytes.
  auto member = [&](std::string_view key) { return string_member_lean(arguments, key).value_or(""); };
  auto take = [](std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); };
  if (traits.focus == Focus::Read) {
    std::string path = member("path");
    emit_sandbox_focus(r, "code", "👁️ " + file_name(path), take(output, 2000), path);
  } else if (traits.focus == Focus::Terminal) {
    emit_sandbox_focus(r, "terminal", "$ " + take(member("command"), 80), take(output, 3000), std::nullopt);
  } else if (traits.focus == Focus::Written) {
    std::string path = member("path");
    // Lowered only to compare extensions; the events keep the path as it was given.
    std::string lower = path;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto ends = [&](std::initializer_list<std::string_view> exts) {
      for (auto e : exts)
        if (lower.ends_with(e)) return true;
      return false;
    };
    if (ends({".html", ".htm"}))
      emit_sandbox_focus(r, "html", "📄 " + file_name(path), "", path);
    else if (ends({".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}))
      emit_sandbox_focus(r, "image", "🖼️ " + file_name(path), "", path);
    else
      emit_sandbox_focus(r, "code", "📝 " + file_name(path), take(output, 2000), path);
  }
}

}  // namespace varnel::dispatch

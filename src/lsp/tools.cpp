// The three language-server tools of the agent and the texts the model reads.

#include "core/utf8.hpp"
#include "lsp/entries.hpp"
#include "lsp/server_set.hpp"
#include "platform/judged_file.hpp"
#include "protocol/arg_record.hpp"

namespace varnel::lsp {

namespace {

constexpr std::string_view kUnavailable =
    "LSP not available — no language server running for this workspace. The agent can use run_shell to "
    "compile/check for errors instead.";

// A position given as anything but a whole number from 0 is the first line or column.
std::uint32_t position_of(const std::optional<std::uint64_t>& given) {
  return given ? static_cast<std::uint32_t>(*given) : 1;
}

struct Location {
  std::string file;
  std::uint32_t line, column;
};

std::optional<Location> read_location(const json& l) {
  if (!l.is_object() || !l.contains("uri") || !l["uri"].is_string()) return std::nullopt;
  if (!l.contains("range") || !l["range"].is_object() || !l["range"].contains("start")) return std::nullopt;
  const auto& s = l["range"]["start"];
  auto non_negative = [&](const char* k) {
    return s.is_object() && s.contains(k) && s[k].is_number_integer() &&
           (s[k].is_number_unsigned() || s[k].get<std::int64_t>() >= 0);
  };
  if (!non_negative("line") || !non_negative("character")) return std::nullopt;
  return Location{uri_path(l["uri"].get<std::string>()), static_cast<std::uint32_t>(s["line"].get<std::uint64_t>() + 1),
                  static_cast<std::uint32_t>(s["character"].get<std::uint64_t>() + 1)};
}

std::string render_definition(const json& reply) {
  constexpr std::string_view kNoDefinition = "No definition found at this position.";
  if (!reply.is_object() || !reply.contains("result")) return std::string(kNoDefinition);
  const json& r = reply["result"];
  std::optional<Location> l;
  if (r.is_array()) {
    if (!r.empty()) l = read_location(r[0]);
  } else {
    l = read_location(r);
  }
  if (!l) return std::string(kNoDefinition);
  return "Definition found:\n  File: " + l->file + "\n  Line: " + std::to_string(l->line) +
         ", Column: " + std::to_string(l->column);
}

std::string render_references(const json& reply) {
  std::vector<Location> found;
  if (reply.is_object() && reply.contains("result") && reply["result"].is_array())
    for (const auto& e : reply["result"])
      if (auto l = read_location(e)) found.push_back(std::move(*l));
  if (found.empty()) return "No references found.";
  std::string out = std::to_string(found.size()) + " reference(s) found:";
  for (const auto& l : found) out += "\n  " + l.file + ":" + std::to_string(l.line) + ":" + std::to_string(l.column);
  return out;
}

// The most of a document the server is sent, as much as read_file shows.
constexpr std::uint64_t kDocumentCap = 50ull * 1024 * 1024;

// The document as the model's call named it, opened once and judged by what was opened;
// empty when it cannot be read so.
std::string file_text(const std::string& path) {
  auto file = platform::open_judged_file(path);
  if (!file) return {};
  auto s = platform::read_capped(*file, kDocumentCap);
  return s && !s->over && utf8::valid(s->bytes) ? std::move(s->bytes) : std::string();
}

// What a lookup names: the file (judged where the road reads the call) and the position.
struct LocateArgs {
  std::optional<std::string> path;
  std::optional<std::uint64_t> line, column;
};
VARNEL_RECORD(LocateArgs, field("path", &T::path), field("line", &T::line), field("column", &T::column))

}  // namespace

std::string LspServerSet::locate(const std::string& name, const json& args) {
  const bool definition = name == kDefinitionTool;
  std::string none = definition ? "No definition found at this position." : "No references found.";
  const auto a = protocol::read_arg_record<LocateArgs>(args);
  const std::string path = a.path.value_or("");
  auto language = server_for_file(path);
  if (!language) return none;
  const std::string file = resolve(path);
  const auto line = position_of(a.line), column = position_of(a.column);
  json params = {{"position", {{"character", column == 0 ? 0 : column - 1}, {"line", line == 0 ? 0 : line - 1}}},
                 {"textDocument", {{"uri", file_uri(file)}}}};
  if (!definition) params["context"] = {{"includeDeclaration", true}};
  std::lock_guard g(mu_);
  auto it = servers_.find(*language);
  if (it == servers_.end() || !it->second->initialized) return none;
  // A server answers only for documents it has open.
  if (!it->second->is_open(file)) it->second->ensure_open(file, file_text(file), limits_.request);
  auto reply =
      it->second->request(definition ? "textDocument/definition" : "textDocument/references", params, limits_.request);
  end_if_broken(*language);
  if (!reply) return none;
  return definition ? render_definition(*reply) : render_references(*reply);
}

std::string LspServerSet::tool(const std::string& name, const json& args) {
  const bool known = name == kDefinitionTool || name == kReferencesTool || name == kDiagnosticsTool;
  const std::string path = protocol::read_arg_record<LocateArgs>(args).path.value_or("");
  if (known) {
    {
      std::lock_guard g(mu_);
      revive(resolve(path));
    }
    if (auto gone = not_running(resolve(path))) return std::move(*gone);
  }
  if (empty()) return std::string(kUnavailable);
  if (name == kDefinitionTool || name == kReferencesTool) return locate(name, args);
  if (name != kDiagnosticsTool) return "Error: Unknown LSP tool '" + name + "'";
  if (path.empty()) return "Error: 'path' parameter is required.";
  auto came = sync(path, file_text(resolve(path)));
  // Silence within the wait is no verdict: a file the server has not checked may have errors.
  if (!came) return turn::unchecked_file_text(path);
  const auto& diags = *came;
  if (diags.empty()) return "✅ No errors or warnings found.";
  std::string out = "⚠️ " + std::to_string(diags.size()) + " diagnostic(s):";
  for (const auto& d : diags)
    out += "\n  L" + std::to_string(d.start_line) + ":" + std::to_string(d.start_column) + " " + d.message + " (" +
           d.severity + ")" + (d.code ? " [" + *d.code + "]" : "");
  return out;
}

}  // namespace varnel::lsp

#include "media/media_entries.hpp"

#include <algorithm>
#include <stdexcept>

#include "media/media_tools.hpp"
#include "media/schema_files.hpp"
#include "platform/runtime.hpp"
#include "tooldefs/definition_order.hpp"
#include "tooldefs/definitions.hpp"

namespace varnel::media {

namespace {

protocol::ToolOutcome outcome(Result<std::string> r) {
  if (r) return protocol::ToolOutcome::success(std::move(*r));
  // A cancel is the call's token; the tool's own failure text only says so to the model.
  if (platform::current_token().cancelled()) return protocol::ToolOutcome::cancelled();
  return protocol::ToolOutcome::error(std::move(r.error()));
}

OptText workspace_of(const protocol::ToolContext& ctx) {
  if (ctx.workspace.empty()) return std::nullopt;
  return std::string(ctx.workspace);
}

std::optional<std::string> text(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

protocol::ToolEntry generation_entry(const std::string& capability, std::shared_ptr<const GenerationDeps> deps) {
  protocol::ToolEntry e;
  e.name = "generate_" + capability;
  e.traits.kind = protocol::ToolKind::Media;
  e.traits.media_output = true;
  e.traits.mutates_files = true;
  e.traits.path_args = {"output_path"};
  e.traits.time_class = capability == "image" ? protocol::TimeClass::Image : protocol::TimeClass::Video;
  e.handler = [capability, deps](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    GenerationRequest req;
    req.workspace = workspace_of(ctx);
    req.capability = capability;
    auto prompt = text(call.args, "prompt");
    if (!prompt) return protocol::ToolOutcome::error("Missing 'prompt' argument");
    auto output = text(call.args, "output_path");
    if (!output) return protocol::ToolOutcome::error("Missing 'output_path' argument");
    req.prompt = std::move(*prompt);
    req.output_path = std::move(*output);
    req.negative_prompt = text(call.args, "negative_prompt").value_or("");
    return outcome(run_generation_tool(req, *deps));
  };
  return e;
}

}  // namespace

const std::vector<protocol::ToolEntry>& media_definitions() {
  static const std::vector<protocol::ToolEntry> defs = [] {
    std::vector<std::pair<int, protocol::ToolEntry>> placed;
    for (const auto& f : generated::definition_files()) {
      const int order = tooldefs::definition_order(f.name, f.text);
      if (order == 0) throw std::logic_error(std::string("media tool without a catalogue order: ") + std::string(f.name));
      placed.emplace_back(order, tooldefs::parse_definition(f.name, f.text));
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<protocol::ToolEntry> out;
    int last = 0;
    for (auto& [order, e] : placed) {
      if (order == last) throw std::logic_error("two media tools at one catalogue place: " + e.name);
      last = order;
      out.push_back(std::move(e));
    }
    return out;
  }();
  return defs;
}

bool add_media_entries(protocol::ToolTable& table, GenerationDeps generation) {
  bool all = true;
  for (const auto& def : media_definitions()) {
    protocol::ToolEntry e = def;
    MediaHandler run = media_handler(def.name);
    if (!run) throw std::logic_error("media tool without a handler: " + def.name);
    e.handler = [run](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
      const OptText ws = workspace_of(ctx);
      return outcome(run(MediaCall{call.args, ws}));
    };
    all = table.add(std::move(e)) && all;
  }
  auto deps = std::make_shared<const GenerationDeps>(std::move(generation));
  all = table.add(generation_entry("image", deps)) && all;
  all = table.add(generation_entry("video", deps)) && all;
  return all;
}

}  // namespace varnel::media

#include "media/media_entries.hpp"

#include <stdexcept>

#include "media/media_tools.hpp"
#include "media/schema_files.hpp"
#include "platform/runtime.hpp"
#include "tooldefs/definitions.hpp"

namespace varnel::media {

namespace {

// Catalogue order.
constexpr const char* kOrder[] = {"pdf_inspect",   "pdf_merge",     "pdf_split",     "pdf_rotate",     "pdf_compress",
                                  "pdf_encrypt",   "pdf_decrypt",   "media_convert", "video_extract_frame",
                                  "video_to_gif",  "audio_extract", "audio_clip",    "image_stitch",   "image_convert",
                                  "image_compress", "image_icon",   "color_extract", "text_stats",     "whisper_models",
                                  "transcribe"};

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
    std::vector<protocol::ToolEntry> out;
    for (const char* name : kOrder) {
      bool found = false;
      for (const auto& f : generated::definition_files())
        if (f.name == name) {
          out.push_back(tooldefs::parse_definition(f.name, f.text));
          found = true;
        }
      if (!found) throw std::logic_error(std::string("media tool without a definition file: ") + name);
    }
    if (out.size() != generated::definition_files().size()) throw std::logic_error("a media definition file is not offered");
    return out;
  }();
  return defs;
}

bool add_media_entries(protocol::ToolTable& table, GenerationDeps generation) {
  bool all = true;
  for (const auto& def : media_definitions()) {
    protocol::ToolEntry e = def;
    e.handler = [](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
      return outcome(execute_media_tool(call.name, call.args, workspace_of(ctx)));
    };
    all = table.add(std::move(e)) && all;
  }
  auto deps = std::make_shared<const GenerationDeps>(std::move(generation));
  all = table.add(generation_entry("image", deps)) && all;
  all = table.add(generation_entry("video", deps)) && all;
  return all;
}

}  // namespace varnel::media

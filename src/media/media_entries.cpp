/*
 * Joins the media and generation tools to a tool table. Each definition is copied into an entry
 * whose handler takes the workspace from the call's context, runs the tool and turns its Result
 * into a ToolOutcome. Media tools go in first, then the generation tools, whose handlers share one
 * set of dependencies. What the generation tools offer is built apart from their entries, from the
 * model rows in the user database each time the offer function runs.
 */
#include "media/media_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "media/media_tools.hpp"
#include "tools/tool_env.hpp"
#include "media/schema_files.hpp"
#include "platform/runtime.hpp"
#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tooldefs/definitions.hpp"

namespace varnel::media {

namespace {

// Success is tested before the cancel token, so a tool that finished keeps its result even if the
// call was cancelled meanwhile. Only a failure consults the token.
protocol::ToolOutcome outcome(Result<std::string> r) {
  if (r) return protocol::ToolOutcome::success(std::move(*r));
  // A cancel is the call's token; the tool's own failure text only says so to the model.
  if (platform::current_token().cancelled()) return protocol::ToolOutcome::cancelled();
  return protocol::ToolOutcome::error(std::move(r.error()));
}

// An empty workspace becomes nullopt, so the tools get one form of "no workspace" from here.
OptText workspace_of(const protocol::ToolContext& ctx) {
  if (ctx.workspace.empty()) return std::nullopt;
  return std::string(ctx.workspace);
}

// A generation tool's arguments; the output path is judged by the writing tools' rule
// where the request runs.
struct GenerationArgs {
  OptText prompt, output_path, negative_prompt;
};
VARNEL_RECORD(GenerationArgs, field("prompt", &T::prompt), field("output_path", &T::output_path),
              field("negative_prompt", &T::negative_prompt))

// A generation tool's capability (the key rows' "image", "video") is the time class its
// definition gives it.
std::string capability_of(const protocol::ToolEntry& def) {
  // The words must equal the capability text of the key rows, because generation_offers compares
  // the two directly. Another time class throws, as no handler request could be formed for it.
  switch (def.traits.time_class) {
    case protocol::TimeClass::Image:
      return "image";
    case protocol::TimeClass::Video:
      return "video";
    default:
      throw std::logic_error("generation tool of no image or video time class: " + def.name);
  }
}

// Copies the definition and replaces its handler. The lambda holds the capability by value and the
// dependencies by shared_ptr, so it stays usable after def and the caller's pointer are gone.
protocol::ToolEntry generation_entry(const protocol::ToolEntry& def, std::shared_ptr<const GenerationDeps> deps) {
  protocol::ToolEntry e = def;
  std::string capability = capability_of(def);
  e.handler = [capability, deps = std::move(deps)](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    GenerationRequest req;
    req.workspace = workspace_of(ctx);
    req.capability = capability;
    auto a = protocol::read_arg_record<GenerationArgs>(call.args);
    // The prompt is checked first, so a call that lacks both required arguments is told about the
    // prompt.
    VR_TOOL_TRY(prompt, tools::required<&GenerationArgs::prompt>(a));
    VR_TOOL_TRY(output, tools::required<&GenerationArgs::output_path>(a));
    req.prompt = std::move(prompt);
    req.output_path = std::move(output);
    req.negative_prompt = std::move(a.negative_prompt).value_or("");
    return outcome(run_generation_tool(req, *deps));
  };
  return e;
}

// One schema per key row of a generation capability, in row order, as the key rows stand
// at this offering; the entry keeps its definition's traits.
std::vector<protocol::ToolEntry> generation_offers() {
  std::vector<protocol::ToolEntry> out;
  std::vector<store::GenerationModelRow> models;
  // The connection is used only inside the callback; the rows are copied out and the schemas are
  // built afterwards.
  store::read_user_db([&](store::Connection& c) { models = store::list_generation_models(c); });
  for (const auto& m : models) {
    // The definition lends its name and traits to each row of its capability, so two image rows
    // give two schemas under one tool name. A row whose capability has no definition is skipped.
    const auto def = std::find_if(generation_definitions().begin(), generation_definitions().end(),
                                  [&](const protocol::ToolEntry& d) { return capability_of(d) == m.capability; });
    if (def == generation_definitions().end()) continue;
    // Only name, traits and schema are filled in. The handler sits on the entry that
    // generation_entry makes under the same name.
    protocol::ToolEntry e;
    e.name = def->name;
    e.traits = def->traits;
    json params = {
        {"type", "object"},
        {"properties",
         {{"prompt", {{"type", "string"}, {"description", "Text description of what to generate"}}},
          {"output_path",
           {{"type", "string"},
            {"description",
             fmt::format("Output file path (e.g. output.{} )", m.capability == "image" ? "png" : "mp4")}}},
          {"negative_prompt", {{"type", "string"}, {"description", "What to avoid in generation (optional)"}}}}},
        {"required", {"prompt", "output_path"}}};
    // The underscored keys carry the row's identity, which tells apart schemas that share a
    // function name.
    e.schema = json{{"type", "function"},
                    {"function",
                     {{"name", e.name},
                      {"description", fmt::format("[Media Tool] Generate {} using {} ({}/{}). This tool calls the {} "
                                                  "API to create media content. The result will be saved to the "
                                                  "workspace.",
                                                  m.capability, m.label, m.provider, m.model, m.provider)},
                      {"parameters", params},
                      {"_key_id", m.id},
                      {"_provider", m.provider},
                      {"_model", m.model},
                      {"_base_url", m.base_url}}}};
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

const std::vector<protocol::ToolEntry>& media_definitions() {
  return tooldefs::placed_once<&generated::definition_files, protocol::OfferGroup::Media>("media tool");
}

const std::vector<protocol::ToolEntry>& generation_definitions() {
  return tooldefs::placed_once<&generated::generation_files, protocol::OfferGroup::Generation,
                               &tooldefs::parse_row_offered_definition>("generation tool");
}

bool add_media_entries(protocol::ToolTable& table, GenerationDeps generation) {
  bool all = true;
  // The add stands before "&& all", so a refused name does not short-circuit the ones after it. A
  // false result means at least one name was refused; entries already added stay in the table.
  for (const auto& def : media_definitions()) {
    protocol::ToolEntry e = def;
    MediaHandler run = media_handler(def.name);
    // A definition without a function in the handler list throws here, at registration, instead of
    // failing when the tool is called.
    if (!run) throw std::logic_error("media tool without a handler: " + def.name);
    e.handler = [run](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
      // The workspace is read from each call's context and not fixed at registration, so one table
      // can serve calls with different workspaces.
      const OptText ws = workspace_of(ctx);
      return outcome(run(call.args, ws));
    };
    all = table.add(std::move(e)) && all;
  }
  return add_generation_entries(table, std::move(generation)) && all;
}

bool add_generation_entries(protocol::ToolTable& table, GenerationDeps generation) {
  // One const object is shared by the generation handlers and is freed with the last of them.
  auto deps = std::make_shared<const GenerationDeps>(std::move(generation));
  bool all = true;
  // generation_offers is later passed as a function, not as a list, so rows added after
  // registration appear at the next offering.
  for (const auto& def : generation_definitions()) all = table.add(generation_entry(def, deps)) && all;
  // A table that already had them offers them already.
  if (all) table.add_offers({protocol::OfferGroup::Generation, 0}, generation_offers);
  return all;
}

}  // namespace varnel::media

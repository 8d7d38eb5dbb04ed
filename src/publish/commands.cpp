/*
 * Registers the publish commands with the dispatcher and adapts each to the function that does its
 * work. Handlers decode their parameters, take endpoints, configuration or limits from the call
 * where the work needs them, and turn a Result into the reply. Binding and preparing build a
 * request context from the stored configuration, which is moved into it, so the configuration has
 * to be examined first. Some answers are JSON dumped to text: the caller receives a string to
 * parse, not an object.
 */
#include "publish/commands.hpp"

#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "core/json_text.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "llm/client.hpp"
#include "llm/settings.hpp"
#include "publish/commerce.hpp"
#include "publish/compose.hpp"
#include "publish/deliverables.hpp"
#include "publish/files.hpp"
#include "companion/mossel.hpp"
#include "publish/static_page.hpp"
#include "publish/validate.hpp"
#include "publish/workspace.hpp"
#include "store/db_state.hpp"
#include "core/json_depth.hpp"

namespace varnel::publish {

// The scan command's parameters are the scan's own arguments.
VARNEL_RECORD(ScanArgs, field("workspacePath", &T::workspace_path), field("deliverableKey", &T::deliverable_key),
              field("briefTitle", &T::brief_title), field("category", &T::category), field("assetType", &T::asset_type),
              field("deliverableCategory", &T::deliverable_category))

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;
namespace fs = std::filesystem;

// A field left out reaches the page composer as an empty string or an empty list.
struct ComposeParams {
  std::optional<Str> caption, extra_prompt;
  std::optional<std::vector<Str>> media_urls;
};
VARNEL_RECORD(ComposeParams, field("caption", &T::caption), field("extraPrompt", &T::extra_prompt),
              field("mediaUrls", &T::media_urls))
using HtmlParams = ipc::common::One<"html">;
using HtmlPathParams = ipc::common::One<"htmlPath">;
using ValidateParams = ipc::common::Two<"workspacePath", std::optional<Str>, "zipPath", std::optional<Str>>;
using BindParams = ipc::common::Two<"workspacePath", Str, "briefId", std::optional<Str>>;
// The two ids are plain strings; the rest are optional, so the handler can tell a field that was
// left out from an empty one and leave the value PrepareArgs starts with in place.
struct PrepareParams {
  Str brief_id, project_id;
  std::optional<Str> brand_name, brief_title, goal, deliverable_key;
  std::optional<CobuildPrepareOptions> options;
  std::optional<Str> parent_dir;
};
VARNEL_RECORD(PrepareParams, field("briefId", &T::brief_id), field("projectId", &T::project_id),
              field("brandName", &T::brand_name), field("briefTitle", &T::brief_title), field("goal", &T::goal),
              field("deliverableKey", &T::deliverable_key), field("options", &T::options),
              field("parentDir", &T::parent_dir))

constexpr std::string_view kNotConfigured = "Pellory not configured.";

// Limits found in the registry are copied out; with none registered, a default ExtractLimits
// applies.
ExtractLimits limits_of(const Call& c) {
  if (const auto* l = c.registry().find<ExtractLimits>()) return *l;
  return {};
}

// The text goes out as one JSON string even when it is itself JSON: a scan that finds nothing
// dumps "[]", which arrives as a string of two characters, not as an empty array.
Result<ojson> text_reply(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ojson(std::move(*r));
}

Result<std::string> scan_reply(Call& c, const ScanArgs& args) {
  VR_TRY(list, scan_deliverables(args, companion::endpoints_of(c).tm_api_base));
  ojson out = ojson::array();
  for (const auto& cand : list) out.push_back(ojson(cand));
  return out.dump();
}

// The brief bound by the binding command: fetched fresh when an id is known, else the
// workspace's own BRIEF.json.
Result<json> brief_for_binding(Call& c, const fs::path& ws, const std::optional<std::string>& brief_id) {
  const auto& db = companion::command_db(c);
  auto endpoints = companion::endpoints_of(c);
  if (brief_id && !brief_id->empty()) {
    VR_TRY(config, companion::load_tm_config(db));
    // Has to come before make_ctx, which config is moved into; the key cannot be relied on after
    // that.
    if (config.api_key.empty()) return fail(std::string(kNotConfigured));
    auto ctx = companion::make_ctx(std::move(config), endpoints);
    auto fetched = companion::fetch_market_brief(ctx, *brief_id);
    // With an explicit id, a failed fetch gives an empty object; the workspace's BRIEF.json is not
    // consulted as a fallback.
    return fetched ? brief_of_reply(*fetched) : json::object();
  }
  VR_TRY(dir, open_folder(ws));
  VR_TRY(text, read_own_file(dir.get(), "BRIEF.json", kOwnFileCap, "BRIEF.json"));
  // Having no text to read is not an error: the binding goes on with an empty object.
  if (!text) return json::object();
  json local = parse_json(*text, false);
  // A text that does not parse comes back discarded. The empty object put in its place has no
  // brief_id, so it is returned below without a fetch.
  if (local.is_discarded()) local = json::object();
  std::string local_id;
  if (local.is_object())
    if (auto it = local.find("brief_id"); it != local.end() && it->is_string()) local_id = it->get<std::string>();
  // Without a string id there is nothing to fetch by, so the local brief is used as it stands;
  // {"brief_id": 7} ends here too, since a number is not taken as an id.
  if (local_id.empty()) return local;
  // An empty key is not refused here as it is for an explicit id, because a failed fetch still
  // leaves the local brief to bind.
  VR_TRY(config, companion::load_tm_config(db));
  auto ctx = companion::make_ctx(std::move(config), endpoints);
  auto fetched = companion::fetch_market_brief(ctx, local_id);
  return fetched ? brief_of_reply(*fetched) : local;
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("tm_mossel_compose_html", [](Call& c) -> Result<ojson> {
    auto p = c.params<ComposeParams>();
    auto client = llm::new_llm_client(c.state<store::DbState>(), c.registry().find_shared<llm::LlmSettings>());
    return text_reply(compose_page_html(client, p.caption.value_or(""), p.extra_prompt.value_or(""),
                                        p.media_urls.value_or(std::vector<Str>{})));
  });
  d.async("tm_mossel_write_temp_html",
          [](Call& c) { return text_reply(write_temp_html(c.params<HtmlParams>().value)); });
  d.sync_off_main("prepare_mossel_static_page",
                  [](Call& c) { return reply(publish_static_page(c.params<HtmlPathParams>().value)); });
  d.sync_off_main("tm_cobuild_default_root",
                  [](Call&) { return reply(Result<std::string>(path_text(cobuild_default_root()))); });
  d.sync_off_main("tm_cobuild_scan_deliverables",
                  [](Call& c) { return text_reply(scan_reply(c, c.params<ScanArgs>())); });
  d.sync_off_main("tm_cobuild_validate_website", [](Call& c) {
    // Both paths are optional and passed on as they came, so a call that names neither reaches
    // validate_website as two empty optionals.
    auto [workspace_path, zip_path] = c.params<ValidateParams>();
    return reply(validate_website(workspace_path, zip_path, companion::endpoints_of(c).tm_api_base));
  });
  d.async("tm_cobuild_bind_commerce", [](Call& c) -> Result<ojson> {
    auto [workspace_path, brief_id] = c.params<BindParams>();
    const fs::path ws(workspace_path);
    // Comes before the brief is looked up, so a wrong path ends the command without a request.
    if (!is_folder_at(ws)) return fail("Workspace not found");
    VR_TRY(brief, brief_for_binding(c, ws, brief_id));
    VR_TRY(summary, bind_cobuild_commerce(ws, brief, companion::endpoints_of(c).tm_api_base));
    return ojson(json{{"message", summary}}.dump());
  });
  d.async("tm_cobuild_prepare_workspace", [](Call& c) -> Result<ojson> {
    auto p = c.params<PrepareParams>();
    PrepareArgs a;
    a.brief_id = std::move(p.brief_id);
    a.project_id = std::move(p.project_id);
    if (p.brand_name) a.brand_name = *p.brand_name;
    if (p.brief_title) a.brief_title = *p.brief_title;
    if (p.goal) a.goal = *p.goal;
    if (p.deliverable_key) a.deliverable_key = *p.deliverable_key;
    // Without an options object the download flags keep the values PrepareArgs starts with. With
    // one, a flag left out counts as true: options that only set download_pack to false give
    // false, true, true.
    if (const auto& o = p.options) {
      a.download_pack = o->download_pack.value_or(true);
      a.download_scaffold = o->download_scaffold.value_or(true);
      a.download_individual = o->download_individual.value_or(true);
    }
    a.parent_dir = std::move(p.parent_dir);
    VR_TRY(config, companion::load_tm_config(companion::command_db(c)));
    // Refused before a context is built or any workspace is prepared, and before config is moved
    // from on the next line.
    if (config.api_key.empty()) return fail(std::string(kNotConfigured));
    auto ctx = companion::make_ctx(std::move(config), companion::endpoints_of(c));
    return reply(prepare_cobuild_workspace(ctx, a, limits_of(c)));
  });
}

}  // namespace varnel::publish

#include "publish/commands.hpp"

#include "companion/commands.hpp"
#include "companion/config.hpp"
#include "core/json_text.hpp"
#include "ipc/dispatcher.hpp"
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

namespace {

using ipc::Call;
using ipc::reply;
using Str = std::string;
namespace fs = std::filesystem;

constexpr std::string_view kNotConfigured = "Pellory not configured.";

ExtractLimits limits_of(const Call& c) {
  if (const auto* l = c.registry().find<ExtractLimits>()) return *l;
  return {};
}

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
    if (config.api_key.empty()) return fail(std::string(kNotConfigured));
    auto ctx = companion::make_ctx(std::move(config), endpoints);
    auto fetched = companion::fetch_market_brief(ctx, *brief_id);
    return fetched ? brief_of_reply(*fetched) : json::object();
  }
  VR_TRY(dir, open_folder(ws));
  VR_TRY(text, read_own_file(dir.get(), "BRIEF.json", kOwnFileCap, "BRIEF.json"));
  if (!text) return json::object();
  json local = parse_json(*text, false);
  if (local.is_discarded()) local = json::object();
  std::string local_id;
  if (local.is_object())
    if (auto it = local.find("brief_id"); it != local.end() && it->is_string()) local_id = it->get<std::string>();
  if (local_id.empty()) return local;
  VR_TRY(config, companion::load_tm_config(db));
  auto ctx = companion::make_ctx(std::move(config), endpoints);
  auto fetched = companion::fetch_market_brief(ctx, local_id);
  return fetched ? brief_of_reply(*fetched) : local;
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("tm_mossel_compose_html", [](Call& c) -> Result<ojson> {
    auto caption = c.opt<Str>("caption").value_or("");
    auto extra = c.opt<Str>("extraPrompt").value_or("");
    auto media = c.opt<std::vector<Str>>("mediaUrls").value_or(std::vector<Str>{});
    auto client = llm::new_llm_client(c.state<store::DbState>(), c.registry().find_shared<llm::LlmSettings>());
    return text_reply(compose_page_html(client, caption, extra, media));
  });
  d.async("tm_mossel_write_temp_html", [](Call& c) { return text_reply(write_temp_html(c.arg<Str>("html"))); });
  d.sync_off_main("prepare_mossel_static_page",
                  [](Call& c) { return reply(publish_static_page(c.arg<Str>("htmlPath"))); });
  d.sync_off_main("tm_cobuild_default_root",
                  [](Call&) { return reply(Result<std::string>(path_text(cobuild_default_root()))); });
  d.sync_off_main("tm_cobuild_scan_deliverables", [](Call& c) {
    ScanArgs a;
    a.workspace_path = c.arg<Str>("workspacePath");
    a.deliverable_key = c.opt<Str>("deliverableKey");
    a.brief_title = c.opt<Str>("briefTitle");
    a.category = c.opt<Str>("category");
    a.asset_type = c.opt<Str>("assetType");
    a.deliverable_category = c.opt<Str>("deliverableCategory");
    return text_reply(scan_reply(c, a));
  });
  d.sync_off_main("tm_cobuild_validate_website", [](Call& c) {
    auto ws = c.opt<Str>("workspacePath");
    auto zip = c.opt<Str>("zipPath");
    return reply(validate_website(ws, zip, companion::endpoints_of(c).tm_api_base));
  });
  d.async("tm_cobuild_bind_commerce", [](Call& c) -> Result<ojson> {
    const fs::path ws(c.arg<Str>("workspacePath"));
    auto brief_id = c.opt<Str>("briefId");
    if (!is_folder_at(ws)) return fail("Workspace not found");
    VR_TRY(brief, brief_for_binding(c, ws, brief_id));
    VR_TRY(summary, bind_cobuild_commerce(ws, brief, companion::endpoints_of(c).tm_api_base));
    return ojson(json{{"message", summary}}.dump());
  });
  d.async("tm_cobuild_prepare_workspace", [](Call& c) -> Result<ojson> {
    PrepareArgs a;
    a.brief_id = c.arg<Str>("briefId");
    a.project_id = c.arg<Str>("projectId");
    if (auto v = c.opt<Str>("brandName")) a.brand_name = *v;
    if (auto v = c.opt<Str>("briefTitle")) a.brief_title = *v;
    if (auto v = c.opt<Str>("goal")) a.goal = *v;
    if (auto v = c.opt<Str>("deliverableKey")) a.deliverable_key = *v;
    if (auto o = c.opt<CobuildPrepareOptions>("options")) {
      a.download_pack = o->download_pack.value_or(true);
      a.download_scaffold = o->download_scaffold.value_or(true);
      a.download_individual = o->download_individual.value_or(true);
    }
    a.parent_dir = c.opt<Str>("parentDir");
    VR_TRY(config, companion::load_tm_config(companion::command_db(c)));
    if (config.api_key.empty()) return fail(std::string(kNotConfigured));
    auto ctx = companion::make_ctx(std::move(config), companion::endpoints_of(c));
    return reply(prepare_cobuild_workspace(ctx, a, limits_of(c)));
  });
}

}  // namespace varnel::publish

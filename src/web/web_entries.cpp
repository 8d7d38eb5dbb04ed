/*
 * Binds the web tools' definitions to the code that runs them. Each row of kTools pairs a tool
 * name with a function that reads the call's arguments into a record and passes them to WebCalls;
 * entry_of wraps that function as a handler, and web_entries joins rows and definitions by name.
 * All handlers made in one go share one WebCalls object, which many calls may use at once.
 */
#include "web/web_entries.hpp"

#include <fmt/format.h>

#include "tooldefs/definitions.hpp"
#include "web/schema_files.hpp"
#include "tools/tool_env.hpp"
#include "web/web_args.hpp"

namespace varnel::web {

namespace {

using protocol::ToolOutcome;
using tools::outcome_of_output;
using tools::required;
using tools::required_path;
using tools::ToolArgs;

using WebRun = ToolOutcome (*)(WebCalls& web, const ToolArgs& call);

// The name must equal the one in the tool's definition, since web_entries matches on it: a row or
// definition without a partner gives no entry. The lambdas capture nothing, which lets them
// convert to the plain function pointer.
struct WebTool {
  const char* name;
  WebRun run;
};

// What each tool answers is what the web brought back, read as such.
constexpr WebTool kTools[] = {
    {"web_search",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<WebSearchArgs>();
       VR_TOOL_TRY(query, required<&WebSearchArgs::query>(a));
       return outcome_of_output(web.web_search(query, a.engine, a.deep));
     }},
    {"image_search",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<ImageSearchArgs>();
       VR_TOOL_TRY(query, required<&ImageSearchArgs::query>(a));
       return outcome_of_output(web.image_search(query, a.count));
     }},
    {"read_url",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<PageArgs>();
       VR_TOOL_TRY(url, required<&PageArgs::url>(a));
       return outcome_of_output(web.read_url(url, a.max_chars));
     }},
    {"browse_url",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<PageArgs>();
       VR_TOOL_TRY(url, required<&PageArgs::url>(a));
       // Fetches the page just as read_url does, but answers differently: a success starts with a
       // line that carries the marker and the address, and a failure names the address.
       auto r = web.read_url(url, a.max_chars);
       if (!r) return ToolOutcome::error(fmt::format("Failed to browse {}: {}", url, r.error()));
       return ToolOutcome::success(fmt::format("__BROWSE_URL__:{}\n\n{}", url, *r));
     }},
    {"download_file",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<DownloadFileArgs>();
       VR_TOOL_TRY(url, required<&DownloadFileArgs::url>(a));
       VR_TOOL_TRY(save_path, required_path<&DownloadFileArgs::save_path>(a, c.ws, true));
       return outcome_of_output(web.download_file(url, save_path));
     }},
    {"fetch_api_response",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<FetchApiArgs>();
       VR_TOOL_TRY(url, required<&FetchApiArgs::url>(a));
       return outcome_of_output(web.fetch_api_response(url, a.method, a.body));
     }},
    {"check_network_routing",
     [](WebCalls& web, const ToolArgs& c) {
       // The host is optional, so it is passed on as it came, without the required check used for
       // the other tools' main argument.
       return outcome_of_output(web.check_network_routing(c.record<NetworkRoutingArgs>().host, c.ws));
     }},
    {"get_db_status", [](WebCalls& web, const ToolArgs& c) { return outcome_of_output(web.get_db_status(c.ws)); }},
    {"inspect_db_table",
     [](WebCalls& web, const ToolArgs& c) {
       const auto a = c.record<InspectDbTableArgs>();
       VR_TOOL_TRY(table, required<&InspectDbTableArgs::table_name>(a));
       return outcome_of_output(web.inspect_db_table(table, a.limit, c.ws));
     }},
};

// The definition is taken by value, so the handler is set on a copy and the shared list from
// web_definitions stays without handlers.
protocol::ToolEntry entry_of(protocol::ToolEntry e, const WebTool& tool, std::shared_ptr<WebCalls> calls) {
  e.marks_failures = true;
  // The handler owns a share of calls, so the WebCalls object lives as long as any entry made from
  // it.
  e.handler = [calls = std::move(calls), run = tool.run](const protocol::ToolCall& call,
                                                         const protocol::ToolContext& ctx) {
    std::optional<std::string> ws, task;
    // An empty workspace or task id becomes an absent one, so the tools have a single way to see
    // that there is none.
    if (!ctx.workspace.empty()) ws = std::string(ctx.workspace);
    if (!ctx.task_id.empty()) task = std::string(ctx.task_id);
    return run(*calls, ToolArgs{call.name, call.args, ws, task});
  };
  return e;
}

}  // namespace

const std::vector<protocol::ToolEntry>& web_definitions() {
  // Their places are among the built-ins', which they were offered with before this folder.
  return tooldefs::placed_once<&generated::definition_files, protocol::OfferGroup::Builtin>("web tool");
}

std::vector<protocol::ToolEntry> web_entries(std::shared_ptr<WebCalls> calls) {
  // Filled in before the loop so that all entries share one object instead of each making its own.
  if (!calls) calls = std::make_shared<WebCalls>();
  std::vector<protocol::ToolEntry> out;
  // Definitions drive the outer loop, so the entries follow catalogue order whatever the order of
  // the rows in kTools.
  for (const auto& def : web_definitions())
    for (const auto& t : kTools)
      if (def.name == t.name) out.push_back(entry_of(def, t, calls));
  return out;
}

bool add_web_entries(protocol::ToolTable& table, std::shared_ptr<WebCalls> calls) {
  bool all = true;
  // The table is asked for the name before the entry is moved away. Because "&& all" comes last,
  // each entry is still offered after an earlier one was refused; with "all" first, the remaining
  // tools would be left out.
  for (auto& e : web_entries(std::move(calls)))
    all = (table.definition(e.name) ? table.supply(std::move(e)) : table.add(std::move(e))) && all;
  return all;
}

}  // namespace varnel::web

// The page-inspection tool: the browser's report of a page (the URL given, else the
// active tab), read for the agent by tools::format_inspect_report. The mission round
// runs it under its own budget and time limit; every other road calls it as it stands.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "browser/browser.hpp"
#include "browser/browser_entries.hpp"
#include "browser/schema_files.hpp"
#include "platform/shell/chromium_host.hpp"
#include "protocol/arg_record.hpp"
#include "tooldefs/definitions.hpp"
#include "tools/page_report.hpp"

namespace varnel::browser {

namespace {

using protocol::ToolOutcome;

static_assert(std::string_view(kBrowserUnavailable) == platform::shell::kChromiumMissing,
              "one text for a browser that cannot start");

// A mission's call is known by its task and call ids; any other by the time and a
// per-process count, so two started in one millisecond are still told apart.
std::string inspection_id(const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
  if (!ctx.task_id.empty() && !call.id.empty()) return fmt::format("insp_{}_{}", ctx.task_id, call.id);
  static std::atomic<std::uint64_t> next{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("insp_call_{}_{}", std::max<std::int64_t>(ms.count(), 0), next.fetch_add(1));
}

struct InspectWebpageArgs {
  std::optional<std::string> url;
};
VARNEL_RECORD(InspectWebpageArgs, field("url", &T::url))

std::optional<std::string> url_of(const json& args) { return protocol::read_arg_record<InspectWebpageArgs>(args).url; }

protocol::ToolEntry defined(std::string_view name) {
  for (const auto& d : browser_definitions())
    if (d.name == name) return d;
  throw std::logic_error("no definition file for browser tool " + std::string(name));
}

protocol::ToolEntry inspect_webpage_entry(std::shared_ptr<Browser> browser) {
  protocol::ToolEntry e = defined("inspect_webpage");
  e.handler = [browser = std::move(browser)](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    auto url = url_of(call.args);
    // Refused before the browser is asked, whether or not it can start.
    if (url)
      if (auto refused = private_file_refusal(*url)) return ToolOutcome::error(std::move(*refused));
    if (!browser) return ToolOutcome::error(kBrowserUnavailable);
    const platform::CancelToken& token = ctx.cancel ? *ctx.cancel : platform::current_token();
    auto r = browser->inspect(inspection_id(call, ctx), url, token);
    if (!r) {
      if (r.error().refused || r.error().text == kBrowserUnavailable)
        return ToolOutcome::error(std::move(r.error().text));
      return ToolOutcome::error(fmt::format("{} failed: {}", call.name, r.error().text));
    }
    return ToolOutcome::success(tools::format_inspect_report(*r).text);
  };
  return e;
}

}  // namespace

const std::vector<protocol::ToolEntry>& browser_definitions() {
  // Their places are among the built-ins', which they were offered with before this folder.
  return tooldefs::placed_once<&generated::definition_files, protocol::OfferGroup::Builtin>("browser tool");
}

bool add_browser_entries(protocol::ToolTable& table, std::shared_ptr<Browser> browser) {
  protocol::ToolEntry e = inspect_webpage_entry(std::move(browser));
  if (table.definition(e.name)) return table.supply(std::move(e));
  return table.add(std::move(e));
}

}  // namespace varnel::browser

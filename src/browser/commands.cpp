/*
 * Exposes the browser's operations as named commands on the dispatcher. Each handler decodes the
 * call's parameters, finds the shared Browser in the dispatcher's state, makes one call on it and
 * wraps the result as the reply. No state is kept here, so a Browser has to be in that state under
 * "browser" by the time a command runs.
 */
#include "browser/commands.hpp"

#include "browser/browser.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"

namespace varnel::browser {

namespace {
using ipc::Call;
using ipc::reply;
using Str = std::string;

struct NavigateParams {
  Str tab_id, url;
  double x = 0, y = 0, w = 0, h = 0;
};
VARNEL_RECORD(NavigateParams, field("tabId", &T::tab_id), field("url", &T::url), field("x", &T::x), field("y", &T::y),
              field("w", &T::w), field("h", &T::h))
struct ResizeParams {
  Str tab_id;
  double x = 0, y = 0, w = 0, h = 0;
};
VARNEL_RECORD(ResizeParams, field("tabId", &T::tab_id), field("x", &T::x), field("y", &T::y), field("w", &T::w),
              field("h", &T::h))
using TabParams = ipc::common::One<"tabId">;
using ReportParams = ipc::common::Two<"inspectId", Str, "payload", Str>;
using InspectParams = ipc::common::Two<"url", std::optional<Str>, "inspectId", Str>;

Browser& browser_of(Call& c) { return c.state<Browser>("browser"); }
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("browser_navigate", [](Call& c) {
    auto p = c.params<NavigateParams>();
    return reply(browser_of(c).browser_navigate(p.tab_id, p.url, p.x, p.y, p.w, p.h));
  });
  d.async("browser_resize", [](Call& c) {
    auto p = c.params<ResizeParams>();
    return reply(browser_of(c).browser_resize(p.tab_id, p.x, p.y, p.w, p.h));
  });
  d.async("browser_go_back", [](Call& c) { return reply(browser_of(c).browser_go_back(c.params<TabParams>().value)); });
  d.async("browser_go_forward",
          [](Call& c) { return reply(browser_of(c).browser_go_forward(c.params<TabParams>().value)); });
  d.async("browser_hide", [](Call& c) { return reply(browser_of(c).browser_hide(c.params<TabParams>().value)); });
  d.async("browser_hide_all", [](Call& c) { return reply(browser_of(c).browser_hide_all()); });
  d.async("browser_close", [](Call& c) { return reply(browser_of(c).browser_close(c.params<TabParams>().value)); });
  // A report posted here names no webview, unlike one arriving through page_message. The method
  // returns nothing, so the reply is a plain null.
  d.sync_off_main("report_inspect", [](Call& c) {
    auto [inspect_id, payload] = c.params<ReportParams>();
    browser_of(c).report_inspect(inspect_id, payload);
    return Result<ojson>(ojson(nullptr));
  });
  d.async("browser_inspect", [](Call& c) {
    // The names bind in the order InspectParams declares its fields, url first, while
    // inspect_webpage takes the id first. The call's own token is handed on so that cancelling the
    // call reaches the inspection's waits.
    auto [url, inspect_id] = c.params<InspectParams>();
    return reply(browser_of(c).inspect_webpage(inspect_id, url, c.token()));
  });
}

}  // namespace varnel::browser

#include "browser/commands.hpp"

#include "browser/browser.hpp"
#include "ipc/dispatcher.hpp"

namespace varnel::browser {

namespace {
using ipc::Call;
using ipc::reply;
using Str = std::string;

Browser& browser_of(Call& c) { return c.state<Browser>("browser"); }
}  // namespace

void register_commands(ipc::Dispatcher& d) {
  d.async("browser_navigate", [](Call& c) {
    auto tab = c.arg<Str>("tabId");
    auto url = c.arg<Str>("url");
    auto x = c.arg<double>("x"), y = c.arg<double>("y"), w = c.arg<double>("w"), h = c.arg<double>("h");
    return reply(browser_of(c).browser_navigate(tab, url, x, y, w, h));
  });
  d.async("browser_resize", [](Call& c) {
    auto tab = c.arg<Str>("tabId");
    auto x = c.arg<double>("x"), y = c.arg<double>("y"), w = c.arg<double>("w"), h = c.arg<double>("h");
    return reply(browser_of(c).browser_resize(tab, x, y, w, h));
  });
  d.async("browser_go_back", [](Call& c) { return reply(browser_of(c).browser_go_back(c.arg<Str>("tabId"))); });
  d.async("browser_go_forward", [](Call& c) { return reply(browser_of(c).browser_go_forward(c.arg<Str>("tabId"))); });
  d.async("browser_hide", [](Call& c) { return reply(browser_of(c).browser_hide(c.arg<Str>("tabId"))); });
  d.async("browser_hide_all", [](Call& c) { return reply(browser_of(c).browser_hide_all()); });
  d.async("browser_close", [](Call& c) { return reply(browser_of(c).browser_close(c.arg<Str>("tabId"))); });
  d.sync_off_main("report_inspect", [](Call& c) {
    auto id = c.arg<Str>("inspectId");
    auto payload = c.arg<Str>("payload");
    browser_of(c).report_inspect(id, payload);
    return Result<ojson>(ojson(nullptr));
  });
  d.async("browser_inspect", [](Call& c) {
    auto url = c.opt<Str>("url");
    auto id = c.arg<Str>("inspectId");
    return reply(browser_of(c).inspect_webpage(id, url, c.token()));
  });
}

}  // namespace varnel::browser

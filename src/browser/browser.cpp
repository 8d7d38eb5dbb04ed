/*
 * Drives the webviews that act as browser tabs, and one extra webview for inspection, through a
 * WebviewHost. Navigation parses the URL, refuses the app's private files and then reuses or
 * creates the tab's webview. An inspection subscribes to reports, picks a target, loads a page
 * there if needed, asks it for a report by script and waits; the page's answer returns through
 * page_message, tagged with the label of the webview that sent it. The last inspected URL is
 * shared between calls under a mutex and influences which target is picked.
 */
#include "browser/browser.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "browser/observability_script.hpp"
#include "browser/url.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "platform/path_policy.hpp"
#include "core/json_depth.hpp"
#include "platform/paths.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::browser {

namespace {

using platform::shell::Units;

// Label tests elsewhere compare 8 characters, the length of this prefix, so the two must change
// together.
constexpr const char* kPrefix = "browser-";
// Carries the tab prefix, so browser_hide_all moves this webview too, while is_browser_tab leaves
// it out by its "__inspect__" part.
constexpr const char* kInspectLabel = "browser-__inspect__";
// Hiding means moving a webview far off screen: it stays alive with its page and size, and the
// next resize or navigation puts it back.
constexpr double kHidden = -9999;

std::string label_of(const std::string& tab_id) { return kPrefix + tab_id; }

// In physical pixels, unlike the logical units that the tab methods take.
struct Placement {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
};

// Converting a NaN or an out-of-range double to an integer is undefined behaviour, so NaN becomes
// 0 and the rest is clamped first.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(v);
}
std::uint32_t to_u32(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(v);
}

// Chromium nests view-source: once; a deeper stack names nothing it would load.
constexpr int kMaxWraps = 8;

}  // namespace

std::optional<std::string> private_file_refusal(const std::string& url) {
  auto parsed = parse_absolute_url(url);
  // A scheme that wraps another URL (view-source:, blob:, filesystem:) reaches what that one names.
  for (int wraps = 0; parsed && !parsed->starts_with("file:") && wraps < kMaxWraps; ++wraps)
    parsed = parse_absolute_url(std::string_view(*parsed).substr(parsed->find(':') + 1));
  if (!parsed || !parsed->starts_with("file:")) return std::nullopt;
  auto path = file_url_path(*parsed);
  if (path.empty()) return std::nullopt;
  // Both sides of the folder comparison go through real_path, so that like is compared with like.
  const auto real = platform::real_path(path);
  // The data folder's listing names every private file in it.
  if (!platform::is_app_private_file(path) && real != platform::real_path(platform::data_dir())) return std::nullopt;
  return tools::private_denied(path);
}

bool is_browser_tab(const std::string& label) {
  return label.size() >= 8 && label.compare(0, 8, kPrefix) == 0 && label.find("__inspect__") == std::string::npos;
}

bool urls_equal_ignoring_trailing_slash(const std::optional<std::string>& a, const std::string& b) {
  if (!a) return false;
  std::string_view x = *a, y = b;
  while (x.ends_with('/')) x.remove_suffix(1);
  while (y.ends_with('/')) y.remove_suffix(1);
  return x == y;
}

// A missing or blank URL means the active tab. Any other goes to the browser panel, unless it
// repeats the remembered one while a tab is open, which means the active tab again. A file: URL is
// settled last and overrides this: the active tab if there is one, else the inspection webview,
// but not the panel.
InspectTarget choose_inspect_target(const std::optional<std::string>& url, const std::optional<std::string>& remembered,
                                    bool tab_exists) {
  if (!url || utf8::trim(*url).empty()) return InspectTarget::ActiveTab;
  const std::string t(utf8::trim(*url));
  auto target = InspectTarget::BrowserPanel;
  if (urls_equal_ignoring_trailing_slash(remembered, t) && tab_exists) target = InspectTarget::ActiveTab;
  if (t.size() >= 5 && t.starts_with("file:"))
    target = tab_exists ? InspectTarget::ActiveTab : InspectTarget::InspectionWebview;
  return target;
}

std::string number_text(double v) { return fmt::format("{}", v); }

Browser::Browser(std::shared_ptr<platform::shell::WebviewHost> host, std::shared_ptr<platform::EventBus> bus,
                 InspectTimeouts timeouts, Sleeper sleep)
    : host_(std::move(host)), bus_(std::move(bus)), timeouts_(timeouts), sleep_(std::move(sleep)) {
  // A caller can pass its own sleeper to control the waits; without one the platform's cancellable
  // sleep is used.
  if (!sleep_)
    sleep_ = [](std::chrono::milliseconds d, const platform::CancelToken& t) { return platform::sleep_for(d, t); };
  // The callback captures this, so the Browser must stay at one address while it is registered,
  // and the destructor has to take it back.
  if (host_) host_->on_page_message([this](const std::string& label, const std::string& m) { page_message(label, m); });
}

Browser::~Browser() {
  if (host_) host_->on_page_message(nullptr);
}

bool Browser::sleep(std::chrono::milliseconds d, const platform::CancelToken& t) { return sleep_(d, t); }

platform::shell::ChildWebview Browser::build_observed_webview(const std::string& label, const std::string& url) {
  platform::shell::ChildWebview spec;
  spec.label = label;
  spec.url = url;
  spec.init_script = std::string(OBSERVABILITY_SCRIPT);
  // The label is copied into the callback because it is needed long after this function has
  // returned; this must still be alive when a page asks for a window.
  spec.on_new_window = [this, label](const std::string& requested) { handle_new_window_request(label, requested); };
  // Judged in the host before the load is made, so a page's own redirects, frames and
  // refreshes cannot reach what a given URL may not.
  spec.refuse_file_load = [](const std::string& requested) { return private_file_refusal(requested).has_value(); };
  return spec;
}

// A page's request for a new window is loaded in the webview that asked. If that webview is gone
// or the navigation fails, the URL goes out as an event instead. A URL that does not parse is
// passed on unchanged.
void Browser::handle_new_window_request(const std::string& label, const std::string& url) {
  auto parsed = parse_absolute_url(url);
  const std::string normal = parsed ? *parsed : url;
  if (host_->has_webview(label) && host_->navigate(label, normal)) return;
  if (bus_) bus_->emit(platform::events::BrowserNavigate{normal});
}

Result<std::string> Browser::browser_navigate(const std::string& tab_id, const std::string& url, double x, double y,
                                              double w, double h) {
  if (!host_) return fail(kBrowserUnavailable);
  if (auto st = host_->ready(); !st) return fail(st.error());
  const std::string label = label_of(tab_id);
  auto parsed = parse_absolute_url(url);
  if (!parsed) return fail("Invalid URL: " + parsed.error());
  // Judged before the host is touched, so a refused URL leaves an existing tab on its current
  // page.
  if (auto refused = private_file_refusal(*parsed)) return fail(std::move(*refused));
  if (w < 8 || h < 8)
    return fail(
        fmt::format("Browser pane too small ({}x{}). Resize the panel and retry.", number_text(w), number_text(h)));
  // A known tab keeps its webview. Setting position and size after the navigation also brings back
  // a tab that was hidden off screen.
  if (host_->has_webview(label)) {
    if (auto st = host_->navigate(label, *parsed); !st) return fail(st.error());
    if (auto st = host_->set_position(label, Units::logical, x, y); !st) return fail(st.error());
    if (auto st = host_->set_size(label, Units::logical, w, h); !st) return fail(st.error());
    (void)host_->focus(label);
    return std::string("OK");
  }
  if (!host_->has_window("main")) return fail("Main window not found");
  if (auto st = host_->add_child("main", build_observed_webview(label, *parsed), Units::logical, x, y, w, h); !st)
    return fail("Failed to create browser tab: " + st.error());
  (void)host_->focus(label);
  fmt::print(stderr, "[Browser] Created tab '{}' on main window at ({},{}) {}x{}\n", tab_id, number_text(x),
             number_text(y), number_text(w), number_text(h));
  return std::string("OK");
}

// Needs a tab_id in the calling method and leaves label declared there. A missing or unready host
// is an error, but an unknown tab returns success, so resizing, hiding or closing a tab that is
// already gone does no harm.
#define VR_TAB_OR_NULL()                                      \
  if (!host_) return fail(kBrowserUnavailable);               \
  if (auto st = host_->ready(); !st) return fail(st.error()); \
  const std::string label = label_of(tab_id);                 \
  if (!host_->has_webview(label)) return {};

Status Browser::browser_resize(const std::string& tab_id, double x, double y, double w, double h) {
  VR_TAB_OR_NULL()
  if (auto st = host_->set_position(label, Units::logical, x, y); !st) return st;
  return host_->set_size(label, Units::logical, w, h);
}

Status Browser::browser_go_back(const std::string& tab_id) {
  VR_TAB_OR_NULL()
  return host_->evaluate(label, "history.back()");
}

Status Browser::browser_go_forward(const std::string& tab_id) {
  VR_TAB_OR_NULL()
  return host_->evaluate(label, "history.forward()");
}

Status Browser::browser_hide(const std::string& tab_id) {
  VR_TAB_OR_NULL()
  return host_->set_position(label, Units::logical, kHidden, kHidden);
}

Status Browser::browser_close(const std::string& tab_id) {
  VR_TAB_OR_NULL()
  if (auto st = host_->close(label); !st) return st;
  fmt::print(stderr, "[Browser] Closed tab '{}'\n", tab_id);
  return {};
}
#undef VR_TAB_OR_NULL

// Goes by the prefix alone, so the inspection webview is moved as well. A failure on one webview
// is ignored so that the others are still hidden.
Status Browser::browser_hide_all() {
  if (!host_) return fail(kBrowserUnavailable);
  if (auto st = host_->ready(); !st) return st;
  for (auto& label : host_->webview_labels())
    if (label.size() >= 8 && label.compare(0, 8, kPrefix) == 0)
      (void)host_->set_position(label, Units::logical, kHidden, kHidden);
  return {};
}

// Reports given in this way name no webview, and request_report accepts them for whichever target
// it is waiting on.
void Browser::report_inspect(const std::string& inspect_id, const std::string& payload) {
  reports_.send({inspect_id, payload, std::nullopt});
}

void Browser::page_message(const std::string& label, const std::string& message) {
  // The only thing a page may send: its report, of bounded size.
  if (message.size() > kReportCap + 64 * 1024) return;
  auto m = parse_json(message, false);
  if (!m.is_object()) return;
  auto cmd = m.find("cmd"), id = m.find("inspectId"), payload = m.find("payload");
  // Each iterator is compared with end() before it is dereferenced, so a message lacking a key is
  // dropped quietly.
  if (cmd == m.end() || *cmd != "report_inspect") return;
  if (id == m.end() || !id->is_string() || payload == m.end() || !payload->is_string()) return;
  const auto& text = payload->get_ref<const std::string&>();
  if (text.size() > kReportCap) return;
  // The label comes from the host and not from the message, so a page cannot pass its report off
  // as another webview's.
  reports_.send({id->get<std::string>(), text, label});
}

std::optional<std::string> Browser::last_inspect_url() {
  std::lock_guard lk(last_mu_);
  return last_inspect_url_;
}

// Asks one webview for its report and waits for the matching answer. rx must have been subscribed
// before this call, or a quick answer could be missed.
InspectResult Browser::request_report(const std::string& label, const std::string& inspect_id,
                                      platform::Broadcast<InspectItem>::Receiver& rx, const platform::CancelToken& t) {
  if (!host_->has_webview(label)) return fail(fmt::format("Inspect target webview '{}' not found", label));
  // What the webview shows, as its host knows it, before it is asked and once it answered:
  // a report of one of the app's own files would hand its secrets to whoever asked.
  auto shows_private = [&]() -> std::optional<InspectError> {
    auto shown = host_->document_url(label);
    if (!shown) return InspectError(std::move(shown.error()));
    if (auto refused = private_file_refusal(*shown)) return InspectError(std::move(*refused), true);
    return std::nullopt;
  };
  if (auto refused = shows_private()) return std::unexpected(std::move(*refused));
  std::string report_id;
  // The page gets the id without single quotes, so the answer is matched against report_id and not
  // inspect_id: "it's" is sent and awaited as "its".
  for (char c : inspect_id)
    if (c != '\'') report_id += c;
  // A JSON string literal: no id can end the call early or add code of its own.
  const std::string script = "window.__vr_report && window.__vr_report(" + json(report_id).dump() + ")";
  if (auto st = host_->evaluate(label, script); !st) return fail(st.error());
  // One deadline for the whole wait, so reports meant for other requests do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.report_deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto item = rx.recv(left, t);
    // A receiver that fell behind may have lost the very report it waits for, so this gives up
    // instead of running into the deadline.
    if (rx.lagged() > 0) return fail("Inspect channel closed before a report arrived.");
    if (item) {
      // The id must match, and a report that names its webview must come from the one asked;
      // others are skipped.
      if (item->inspect_id == report_id && (!item->from || *item->from == label)) {
        if (auto refused = shows_private()) return std::unexpected(std::move(*refused));
        return item->payload;
      }
      continue;
    }
    // An empty result means either cancellation or timeout; asking the token first gives the right
    // message.
    if (t.cancelled()) return fail("Page inspection cancelled");
    return fail("Timed out waiting for page observability report (page may not have loaded or IPC unavailable).");
  }
}

// Keeps only the error's text; a caller that needs to tell a private-file refusal from other
// failures has to use inspect().
Result<std::string> Browser::inspect_webpage(const std::string& inspect_id, const std::optional<std::string>& url,
                                             const platform::CancelToken& t) {
  auto r = inspect(inspect_id, url, t);
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

InspectResult Browser::inspect(const std::string& inspect_id, const std::optional<std::string>& url,
                               const platform::CancelToken& t) {
  if (!host_) return fail(kBrowserUnavailable);
  if (auto st = host_->ready(); !st) return fail(st.error());
  // Subscribed before any page is loaded or asked, so no answer can come ahead of the receiver.
  auto rx = reports_.subscribe();
  const auto labels = host_->webview_labels();
  std::optional<std::string> first_tab;
  // The first tab in the host's order is taken as the active one.
  for (auto& l : labels)
    if (is_browser_tab(l)) {
      first_tab = l;
      break;
    }
  Placement place;
  bool placed = false;
  if (first_tab) {
    auto pos = host_->position(*first_tab);
    auto size = host_->size(*first_tab);
    // The inspection webview takes over the tab's place. A tab of zero width or height is no use
    // for that and falls through to the default.
    if (pos && size && size->width != 0 && size->height != 0) {
      place = {pos->x, pos->y, size->width, size->height};
      placed = true;
    }
  }
  if (!placed) {
    // The default is given in logical units and scaled to physical pixels: at a factor of 2 it
    // becomes position 120,160 and size 2000 by 1400.
    double s = host_->scale_factor("main").value_or(1.0);
    place = {to_i32(60 * s), to_i32(80 * s), to_u32(1000 * s), to_u32(700 * s)};
  }
  const bool tab_exists = first_tab.has_value();
  std::optional<std::string> remembered;
  {
    std::lock_guard lk(last_mu_);
    // Copied before the new URL is stored below; read afterwards, it would equal the URL of this
    // very call.
    remembered = last_inspect_url_;
  }
  const InspectTarget target = choose_inspect_target(url, remembered, tab_exists);
  if (url) {
    std::lock_guard lk(last_mu_);
    last_inspect_url_ = *url;
  }
  // A report of one of the app's own files would hand its secrets to whoever asked.
  if (url && target != InspectTarget::ActiveTab)
    if (auto refused = private_file_refusal(*url)) return std::unexpected(InspectError(std::move(*refused), true));

  // Failures are ignored, since a misplaced webview can still deliver its report.
  auto place_inspection = [&] {
    (void)host_->set_position(kInspectLabel, Units::physical, place.x, place.y);
    (void)host_->set_size(kInspectLabel, Units::physical, place.w, place.h);
  };
  auto create_inspection = [&](const std::string& parsed) -> Status {
    if (!host_->has_window("main")) return fail("Main window not found");
    if (auto st = host_->add_child("main", build_observed_webview(kInspectLabel, parsed), Units::physical, place.x,
                                   place.y, place.w, place.h);
        !st)
      return fail("Failed to create inspect tab: " + st.error());
    return {};
  };

  switch (target) {
    case InspectTarget::ActiveTab: {
      // A call without a URL selects this target even when no tab exists, so this must be tested
      // before first_tab is dereferenced.
      if (!first_tab)
        return fail("No active browser tab to inspect. Provide a url, or open a page in the browser first.");
      // Gives the page time to settle. The result is not looked at: a cancellation during the wait
      // is left to request_report, which gets the same token.
      sleep(timeouts_.active_tab, t);
      return request_report(*first_tab, inspect_id, rx, t);
    }
    case InspectTarget::InspectionWebview: {
      // This target is chosen only for a file: URL, so url is known to hold a value.
      auto parsed = parse_absolute_url(*url);
      if (!parsed) return fail("Invalid URL: " + parsed.error());
      if (!host_->has_webview(kInspectLabel)) {
        if (auto st = create_inspection(*parsed); !st) return fail(st.error());
        sleep(timeouts_.inspection_create, t);
      } else if (urls_equal_ignoring_trailing_slash(remembered, *url)) {
        // The same URL as last time: the page already loaded is kept and only put back in place,
        // with no waiting.
        place_inspection();
      } else {
        if (auto st = host_->navigate(kInspectLabel, *parsed); !st) return fail(st.error());
        sleep(timeouts_.inspection_navigate, t);
        place_inspection();
      }
      return request_report(kInspectLabel, inspect_id, rx, t);
    }
    case InspectTarget::BrowserPanel: {
      auto parsed = parse_absolute_url(*url);
      if (!parsed) return fail("Invalid URL: " + parsed.error());
      // The panel is asked by events first to come forward and then to open the URL, with a pause
      // after each so that a listener can act.
      if (bus_) bus_->emit(platform::events::SandboxFocus{"browser", "🌐 Browser", *url, std::nullopt});
      sleep(timeouts_.panel_focus, t);
      if (bus_) bus_->emit(platform::events::BrowserNavigate{*url});
      sleep(timeouts_.panel_navigate, t);
      // The labels are read again because a tab may have appeared since first_tab was determined.
      // Only if there is still none does the inspection webview load the page.
      for (auto& l : host_->webview_labels())
        if (is_browser_tab(l)) return request_report(l, inspect_id, rx, t);
      if (!host_->has_webview(kInspectLabel)) {
        if (auto st = create_inspection(*parsed); !st) return fail(st.error());
      } else {
        if (auto st = host_->navigate(kInspectLabel, *parsed); !st) return fail(st.error());
        place_inspection();
      }
      sleep(timeouts_.panel_fallback, t);
      return request_report(kInspectLabel, inspect_id, rx, t);
    }
  }
  // choose_inspect_target returns one of the three cases above, each of which returns; this line
  // gives the function a result on every path.
  return fail("unreachable");
}

}  // namespace varnel::browser

/*
 * Simulates a window and webview host with maps in memory. Operations that change a webview first
 * add a line to a shared call log, then answer a planted failure if one is waiting for them, and
 * only then check labels and change the stored record. Reads of position, size and document URL
 * take planted failures too but leave no line in the log. One non-recursive mutex guards all
 * state, so callbacks are copied under it and run after it is released.
 */
#include "platform/shell/webview_host.hpp"

#include <cmath>

#include <fmt/format.h>

namespace varnel::platform::shell {

RecordedWebviewHost::RecordedWebviewHost() {
  windows_["main"] = 1.0;
  // The window's own webview shares its label but starts with an empty url and history, since
  // nothing has navigated it yet.
  RecordedWebview main;
  main.window = "main";
  main.spec.label = "main";
  webviews_["main"] = main;
}

// Caller holds mu_. A planted failure is erased as it is handed out, so it hits one call and the
// next call of that operation proceeds normally.
std::optional<std::string> RecordedWebviewHost::take_failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  auto e = it->second;
  failures_.erase(it);
  return e;
}

// Caller holds mu_, as windows_ is read here. An unknown window and one with no stored scale both
// count as 1.0; at scale 1.5, a logical 100 becomes 150, while a physical 100 stays 100.
double RecordedWebviewHost::to_physical(Units units, const std::string& window, double v) {
  if (units == Units::physical) return v;
  auto it = windows_.find(window);
  double s = it != windows_.end() ? it->second.value_or(1.0) : 1.0;
  return v * s;
}

std::vector<std::string> RecordedWebviewHost::webview_labels() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(webviews_.size());
  for (auto& [l, w] : webviews_) out.push_back(l);
  return out;
}

bool RecordedWebviewHost::has_webview(const std::string& label) {
  std::lock_guard lk(mu_);
  return webviews_.contains(label);
}

bool RecordedWebviewHost::has_window(const std::string& label) {
  std::lock_guard lk(mu_);
  return windows_.contains(label);
}

std::optional<double> RecordedWebviewHost::scale_factor(const std::string& window) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(window);
  // nullopt means either no such window or a window without a known scale; has_window tells the
  // two apart.
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

Status RecordedWebviewHost::add_child(const std::string& window, const ChildWebview& spec, Units units, double x,
                                      double y, double w, double h) {
  std::lock_guard lk(mu_);
  // Logged before any check, so failed attempts show up too, with the numbers as the caller gave
  // them, not yet converted.
  calls_.push_back(fmt::format("add {} {} {} {} {} {} {}", spec.label, spec.url,
                               units == Units::logical ? "logical" : "physical", x, y, w, h));
  if (auto e = take_failure("add")) return fail(*e);
  if (!windows_.contains(window)) return fail("window not found");
  if (webviews_.contains(spec.label)) return fail("a webview with label `" + spec.label + "` already exists");
  RecordedWebview v;
  v.window = window;
  v.spec = spec;
  v.url = spec.url;
  v.history.push_back(spec.url);
  v.x = to_physical(units, window, x);
  v.y = to_physical(units, window, y);
  v.w = to_physical(units, window, w);
  v.h = to_physical(units, window, h);
  webviews_[spec.label] = std::move(v);
  return {};
}

// Needs mu_ held and a parameter named label; leaves it and v in scope for the caller. The planted
// failure is taken before the lookup result is tested, so it is used up and returned even when the
// label is unknown.
#define VR_FIND(op)                                            \
  auto it = webviews_.find(label);                             \
  if (auto e = take_failure(op)) return fail(*e);              \
  if (it == webviews_.end()) return fail("webview not found"); \
  RecordedWebview& v = it->second;

Status RecordedWebviewHost::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lk(mu_);
  calls_.push_back(fmt::format("navigate {} {}", label, url));
  VR_FIND("navigate")
  v.url = url;
  v.history.push_back(url);
  return {};
}

Status RecordedWebviewHost::set_position(const std::string& label, Units units, double x, double y) {
  std::lock_guard lk(mu_);
  calls_.push_back(fmt::format("position {} {} {} {}", label, units == Units::logical ? "logical" : "physical", x, y));
  VR_FIND("position")
  v.x = to_physical(units, v.window, x);
  v.y = to_physical(units, v.window, y);
  return {};
}

Status RecordedWebviewHost::set_size(const std::string& label, Units units, double w, double h) {
  std::lock_guard lk(mu_);
  calls_.push_back(fmt::format("size {} {} {} {}", label, units == Units::logical ? "logical" : "physical", w, h));
  VR_FIND("size")
  v.w = to_physical(units, v.window, w);
  v.h = to_physical(units, v.window, h);
  return {};
}

Result<PhysicalPoint> RecordedWebviewHost::position(const std::string& label) {
  std::lock_guard lk(mu_);
  // Stored values keep their fractions and are rounded only on reading, halves away from zero:
  // 10.5 reads as 11, -10.5 as -11.
  VR_FIND("read position")
  return PhysicalPoint{static_cast<std::int32_t>(std::lround(v.x)), static_cast<std::int32_t>(std::lround(v.y))};
}

Result<PhysicalSize> RecordedWebviewHost::size(const std::string& label) {
  std::lock_guard lk(mu_);
  VR_FIND("read size")
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(v.w)), static_cast<std::uint32_t>(std::lround(v.h))};
}

Status RecordedWebviewHost::focus(const std::string& label) {
  std::lock_guard lk(mu_);
  calls_.push_back("focus " + label);
  VR_FIND("focus")
  ++v.focused;
  return {};
}

Status RecordedWebviewHost::close(const std::string& label) {
  std::lock_guard lk(mu_);
  calls_.push_back("close " + label);
  VR_FIND("close")
  (void)v;
  // Last use of the iterator: v refers into the erased record and is dangling from here on.
  webviews_.erase(it);
  return {};
}

Status RecordedWebviewHost::evaluate(const std::string& label, const std::string& script) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    calls_.push_back("evaluate " + label + " " + script);
    VR_FIND("evaluate")
    v.evaluated.push_back(script);
    // Copied out so that it runs without mu_ and may call back into this host; a failed evaluate
    // returns earlier and never reaches it.
    hook = evaluate_hook_;
  }
  if (hook) hook(label, script);
  return {};
}

Result<std::string> RecordedWebviewHost::document_url(const std::string& label) {
  std::lock_guard lk(mu_);
  VR_FIND("document")
  return v.url;
}
#undef VR_FIND

void RecordedWebviewHost::on_page_message(PageMessage handler) {
  std::lock_guard lk(mu_);
  page_ = std::move(handler);
}

void RecordedWebviewHost::set_window(const std::string& label, std::optional<double> scale) {
  std::lock_guard lk(mu_);
  windows_[label] = scale;
}

void RecordedWebviewHost::remove_window(const std::string& label) {
  std::lock_guard lk(mu_);
  windows_.erase(label);
}

void RecordedWebviewHost::fail_next(const std::string& operation, std::string error) {
  std::lock_guard lk(mu_);
  // Holds one failure per operation, so a second plant before the first is taken replaces it. The
  // key must match the text the method looks up, such as "add" or "read position".
  failures_[operation] = std::move(error);
}

void RecordedWebviewHost::on_evaluate(std::function<void(const std::string&, const std::string&)> f) {
  std::lock_guard lk(mu_);
  evaluate_hook_ = std::move(f);
}

void RecordedWebviewHost::post_from_page(const std::string& label, const std::string& message) {
  PageMessage page;
  {
    std::lock_guard lk(mu_);
    page = page_;
  }
  // The label is passed on without checking that such a webview exists.
  if (page) page(label, message);
}

void RecordedWebviewHost::open_window_from_page(const std::string& label, const std::string& url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lk(mu_);
    // The copy keeps the handler alive even if it closes its own webview while running.
    if (auto it = webviews_.find(label); it != webviews_.end()) handler = it->second.spec.on_new_window;
  }
  if (handler) handler(url);
}

std::optional<RecordedWebview> RecordedWebviewHost::webview(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RecordedWebviewHost::calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace varnel::platform::shell

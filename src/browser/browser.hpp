// The embedded browser: tabs as child webviews of "main" labelled "browser-{tabId}",
// each built with the observability script and a new-window policy that navigates the
// tab itself; the page reports channel; and page inspection, which picks a webview,
// gets the page loaded, asks it to report and waits for that report. A page reaches the
// back end only through its webview's message channel, which carries nothing but
// reports (at most 1 MiB), each tagged with its webview; an inspection accepts a report
// only from the webview it asked, or from the front end through the bridge, and none of a
// webview whose document is one of the app's private files (private_file_refusal). Every fixed
// wait is in InspectTimeouts and every sleep goes through the injected sleeper, so tests
// run on their own clock. Thread-safe.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/webview_host.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::browser {

inline constexpr std::size_t kReportCap = 1 << 20;

struct InspectTimeouts {
  std::chrono::milliseconds active_tab{200};
  std::chrono::milliseconds panel_focus{400};
  std::chrono::milliseconds panel_navigate{2800};
  std::chrono::milliseconds panel_fallback{2500};
  std::chrono::milliseconds inspection_create{800};
  std::chrono::milliseconds inspection_navigate{800};
  std::chrono::milliseconds report_deadline{6000};
};
using Sleeper = std::function<bool(std::chrono::milliseconds, const platform::CancelToken&)>;

// One posted report; `from` is the webview that posted it, absent through the bridge.
struct InspectItem {
  std::string inspect_id, payload;
  std::optional<std::string> from;
};

enum class InspectTarget { ActiveTab, InspectionWebview, BrowserPanel };
InspectTarget choose_inspect_target(const std::optional<std::string>& url, const std::optional<std::string>& remembered,
                                    bool tab_exists);
bool urls_equal_ignoring_trailing_slash(const std::optional<std::string>& a, const std::string& b);
bool is_browser_tab(const std::string& label);
// Shortest text that reads back as the same number; whole numbers without a fraction.
std::string number_text(double v);

// What an unavailable host answers to every operation.
inline constexpr const char* kBrowserUnavailable =
    "Embedded browser unavailable: chromium not found (install the chromium package)";

// The file tools' refusal for a `file:` URL, or one wrapped in another scheme
// (view-source:), whose real path is one of the app's private files or the data folder
// itself; nullopt for any other URL. Every load of a tab is judged by it in the host, and
// no report is taken of a tab whose document it refuses.
std::optional<std::string> private_file_refusal(const std::string& url);

// Why an inspection failed; a refusal of one of the app's private files is shown as it
// stands on every road.
struct InspectError {
  // NOLINTNEXTLINE(google-explicit-constructor): a text alone is a plain failure, as fail() gives
  InspectError(std::string t, bool r = false) : text(std::move(t)), refused(r) {}
  std::string text;
  bool refused = false;
};
using InspectResult = std::expected<std::string, InspectError>;

class Browser {
 public:
  // `host` may be null: every command then answers kBrowserUnavailable.
  Browser(std::shared_ptr<platform::shell::WebviewHost> host, std::shared_ptr<platform::EventBus> bus,
          InspectTimeouts timeouts = {}, Sleeper sleep = nullptr);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Result<std::string> browser_navigate(const std::string& tab_id, const std::string& url, double x, double y, double w,
                                       double h);
  Status browser_resize(const std::string& tab_id, double x, double y, double w, double h);
  Status browser_go_back(const std::string& tab_id);
  Status browser_go_forward(const std::string& tab_id);
  Status browser_hide(const std::string& tab_id);
  Status browser_hide_all();
  Status browser_close(const std::string& tab_id);

  // The bridge's report_inspect, and a page's message from its webview.
  void report_inspect(const std::string& inspect_id, const std::string& payload);
  void page_message(const std::string& label, const std::string& message);

  Result<std::string> inspect_webpage(const std::string& inspect_id, const std::optional<std::string>& url,
                                      const platform::CancelToken& token = platform::current_token());
  InspectResult inspect(const std::string& inspect_id, const std::optional<std::string>& url,
                        const platform::CancelToken& token = platform::current_token());
  std::optional<std::string> last_inspect_url();

 private:
  platform::shell::ChildWebview build_observed_webview(const std::string& label, const std::string& url);
  void handle_new_window_request(const std::string& label, const std::string& url);
  InspectResult request_report(const std::string& label, const std::string& inspect_id,
                               platform::Broadcast<InspectItem>::Receiver& rx, const platform::CancelToken& t);
  bool sleep(std::chrono::milliseconds d, const platform::CancelToken& t);

  std::shared_ptr<platform::shell::WebviewHost> host_;
  std::shared_ptr<platform::EventBus> bus_;
  InspectTimeouts timeouts_;
  Sleeper sleep_;
  platform::Broadcast<InspectItem> reports_{32};
  std::mutex last_mu_;
  std::optional<std::string> last_inspect_url_;
};

}  // namespace varnel::browser

// The real webview host: one headless Chromium per application, started on first use
// with a throwaway profile in the private temporary folder and its DevTools protocol on
// a pipe (NUL-separated JSON on the child's fds 3 and 4; no TCP port), so no page and no
// other user can drive it. A webview is a page target on a flattened session; its
// rectangle, in physical pixels of its window, is applied as device metrics; its
// initialisation script runs at the top frame of every document; its page channel is a
// binding; a popup navigates its opener and is closed; every file: request of a webview
// built with a refusal is judged before it is made; downloads are denied. A browser that
// died is started again at the next command, and its labels are gone; a command it dies in
// fails with its exit status. Its pipe reader is a background task, joined at shutdown.
// Thread-safe.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/webview_host.hpp"

namespace varnel::platform::shell {

class WindowRegistry;

inline constexpr const char* kChromiumMissing =
    "Embedded browser unavailable: chromium not found (install the chromium package)";

struct ChromiumOptions {
  std::string program = "chromium";
  std::vector<std::string> extra_args;  // tests: a host-resolver rule
  std::chrono::milliseconds command_timeout{15'000};
};

class ChromiumHost : public WebviewHost {
 public:
  ChromiumHost(std::shared_ptr<WindowRegistry> windows, ChromiumOptions options = {});
  ~ChromiumHost() override;

  Status ready() override;
  std::vector<std::string> webview_labels() override;
  bool has_webview(const std::string& label) override;
  bool has_window(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& window) override;
  Status add_child(const std::string& window, const ChildWebview& spec, Units units, double x, double y, double w,
                   double h) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status set_position(const std::string& label, Units units, double x, double y) override;
  Status set_size(const std::string& label, Units units, double w, double h) override;
  Result<PhysicalPoint> position(const std::string& label) override;
  Result<PhysicalSize> size(const std::string& label) override;
  Status focus(const std::string& label) override;
  Status close(const std::string& label) override;
  Status evaluate(const std::string& label, const std::string& script) override;
  Result<std::string> document_url(const std::string& label) override;
  void on_page_message(PageMessage handler) override;

  // The browser's process id while it runs.
  std::optional<int> browser_pid();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnel::platform::shell

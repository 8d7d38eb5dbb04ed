// The desktop shell's webview operations as one interface: child webviews of a window
// by label, placed in logical or physical pixels, navigated, focused, closed and given
// scripts to evaluate without waiting. A page speaks to the back end only through its
// webview's message channel, each message tagged with the webview's label; what a page
// asks for a new window goes to the handler its webview was built with. Errors are the
// host's own texts. RecordedWebviewHost keeps everything in memory for unit tests; the
// real host drives a headless Chromium (chromium_host.hpp). Thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varnel::platform::shell {

enum class Units { logical, physical };

struct ChildWebview {
  std::string label;
  std::string url;
  std::string init_script;  // runs at the start of every document of the main frame
  // A page's request for a separate window; the separate window is always refused.
  std::function<void(const std::string& url)> on_new_window;
  // Asked of every file: request the webview makes (a document of any frame, a redirect's
  // target, a resource) before it is made; true fails it. Absent: none is asked.
  std::function<bool(const std::string& url)> refuse_file_load{};
};

struct PhysicalPoint {
  std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;
  // Whether the host can serve at all (its browser found and started); the error is the
  // text every command then answers.
  virtual Status ready() { return {}; }
  // Labels of every webview, the windows' own included; no particular order.
  virtual std::vector<std::string> webview_labels() = 0;
  virtual bool has_webview(const std::string& label) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::optional<double> scale_factor(const std::string& window) = 0;
  virtual Status add_child(const std::string& window, const ChildWebview& spec, Units units, double x, double y,
                           double w, double h) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status set_position(const std::string& label, Units units, double x, double y) = 0;
  virtual Status set_size(const std::string& label, Units units, double w, double h) = 0;
  virtual Result<PhysicalPoint> position(const std::string& label) = 0;
  virtual Result<PhysicalSize> size(const std::string& label) = 0;
  virtual Status focus(const std::string& label) = 0;
  virtual Status close(const std::string& label) = 0;
  virtual Status evaluate(const std::string& label, const std::string& script) = 0;
  // The URL of the webview's top document as the host knows it (the URL a failed load
  // was refused for, not its error page's), never what the page says of itself.
  virtual Result<std::string> document_url(const std::string& label) = 0;

  // Every page message from now on: the label of its webview and the text it posted.
  using PageMessage = std::function<void(const std::string& label, const std::string& message)>;
  virtual void on_page_message(PageMessage handler) = 0;
};

// What each webview holds in the recorded host.
struct RecordedWebview {
  std::string window;
  ChildWebview spec;
  std::string url;
  double x = 0, y = 0, w = 0, h = 0;  // physical
  std::vector<std::string> evaluated;
  std::vector<std::string> history;  // every url it was navigated to
  int focused = 0;
};

class RecordedWebviewHost : public WebviewHost {
 public:
  RecordedWebviewHost();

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

  // The test's side: the window set, failures to answer, what a page does.
  void set_window(const std::string& label, std::optional<double> scale);
  void remove_window(const std::string& label);
  void fail_next(const std::string& operation, std::string error);
  // Runs on every evaluate, after it is recorded (a page answering a report request).
  void on_evaluate(std::function<void(const std::string& label, const std::string& script)> f);
  void post_from_page(const std::string& label, const std::string& message);
  void open_window_from_page(const std::string& label, const std::string& url);
  std::optional<RecordedWebview> webview(const std::string& label);
  // Operations in order, as "navigate browser-a https://…".
  std::vector<std::string> calls();

 private:
  std::optional<std::string> take_failure(const std::string& op);
  double to_physical(Units units, const std::string& window, double v);

  std::mutex mu_;
  std::map<std::string, std::optional<double>> windows_;
  std::map<std::string, RecordedWebview> webviews_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  PageMessage page_;
  std::function<void(const std::string&, const std::string&)> evaluate_hook_;
};

}  // namespace varnel::platform::shell

// WindowRegistry: the windows the shell would show, by label, standing in for real
// windows on a machine without a desktop. "main" exists from construction. One per
// process, thread-safe; close rules run on the thread that asked for the close.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform::shell {

struct Window {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool visible = true;
  // What the window was built with; the registry only records it.
  std::string url = "index.html";
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool resizable = true, transparent = false, decorations = true, always_on_top = false;
  bool skip_taskbar = false, shadow = true, centered = false, all_workspaces = false, focused = false;
};

// A display: origin and size in physical pixels, and its scale factor.
struct Monitor {
  int x = 0, y = 0;
  int width = 1920, height = 1080;
  double scale = 1.0;
};

Window main_window_spec();  // the "main" window every start creates

class WindowRegistry {
 public:
  // Runs when a close is requested for `label`, before the window goes away.
  using CloseRule = std::function<void(const std::string& label)>;

  WindowRegistry();

  // The primary monitor the windows are placed on (1920 x 1080 at scale 1.0 unless set).
  std::optional<Monitor> primary_monitor() const;
  void set_primary_monitor(std::optional<Monitor> m);

  // False when the label is already taken.
  bool create(Window w);
  std::optional<Window> get(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Applies `change` to the window; false when there is no such window.
  bool update(std::string_view label, const std::function<void(Window&)>& change);

  void on_close_requested(CloseRule rule);
  // Runs the close rules, then removes the window; false when there is no such window.
  bool request_close(std::string_view label);

 private:
  mutable std::mutex mu_;
  std::vector<Window> windows_;
  std::vector<CloseRule> rules_;
  std::optional<Monitor> primary_ = Monitor{};
};

}  // namespace varnel::platform::shell

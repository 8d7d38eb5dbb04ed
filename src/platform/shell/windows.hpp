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
};

Window main_window_spec();  // the "main" window every start creates

class WindowRegistry {
 public:
  // Runs when a close is requested for `label`, before the window goes away.
  using CloseRule = std::function<void(const std::string& label)>;

  WindowRegistry();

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
};

}  // namespace varnel::platform::shell

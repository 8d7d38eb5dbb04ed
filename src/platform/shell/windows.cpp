/*
 * Keeps window records in a vector in order of creation and looks them up by a linear search on
 * the label. Readers get copies, so a record changes only through the registry, under its mutex.
 * Closing is the one operation that lets go of the lock midway, to run the registered rules.
 */
#include "platform/shell/windows.hpp"

#include <algorithm>

namespace varnel::platform::shell {

// Positional initialisation: 1200 by 800 at 0, 0 and visible; the remaining fields keep their
// defaults. Reordering the struct's fields would shift these values.
Window main_window_spec() { return Window{"main", "Varnel", 1200, 800, 0, 0, true}; }

WindowRegistry::WindowRegistry() { windows_.push_back(main_window_spec()); }

bool WindowRegistry::create(Window w) {
  std::lock_guard lk(mu_);
  auto taken = std::ranges::any_of(windows_, [&](const Window& x) { return x.label == w.label; });
  if (taken) return false;
  windows_.push_back(std::move(w));
  return true;
}

std::optional<Window> WindowRegistry::get(std::string_view label) const {
  std::lock_guard lk(mu_);
  for (const auto& w : windows_)
    if (w.label == label) return w;
  return std::nullopt;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.label);
  return out;
}

bool WindowRegistry::update(std::string_view label, const std::function<void(Window&)>& change) {
  std::lock_guard lk(mu_);
  for (auto& w : windows_)
    if (w.label == label) {
      // Runs with mu_ held, so the callback must not call the registry, and it must leave the
      // label unique.
      change(w);
      return true;
    }
  return false;
}

void WindowRegistry::on_close_requested(CloseRule rule) {
  std::lock_guard lk(mu_);
  rules_.push_back(std::move(rule));
}

bool WindowRegistry::request_close(std::string_view label) {
  std::vector<CloseRule> rules;
  std::string name(label);
  {
    std::lock_guard lk(mu_);
    if (std::ranges::none_of(windows_, [&](const Window& w) { return w.label == label; })) return false;
    // Works on a snapshot: a rule registered while these run first applies to the next close.
    rules = rules_;
  }
  // Rules run unlocked: one may exit the process or look at the registry.
  for (const auto& r : rules) r(name);
  std::lock_guard lk(mu_);
  // Searches again by name, because the vector may have changed while the lock was released.
  std::erase_if(windows_, [&](const Window& w) { return w.label == name; });
  return true;
}

std::optional<Monitor> WindowRegistry::primary_monitor() const {
  std::lock_guard lk(mu_);
  return primary_;
}

void WindowRegistry::set_primary_monitor(std::optional<Monitor> m) {
  std::lock_guard lk(mu_);
  primary_ = m;
}

}  // namespace varnel::platform::shell

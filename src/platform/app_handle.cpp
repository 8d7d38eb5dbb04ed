/*
 * Keeps the built-in skills folder in a mutex-guarded cell that accepts one write, and finds the
 * executable's folder through Linux's /proc/self/exe.
 */
#include "platform/app_handle.hpp"

#include <mutex>
#include <system_error>

namespace varnel::platform {
namespace {

template <class T>
class OnceCell {
 public:
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  // Returns a copy made under the lock, so the caller holds no reference into the cell; nullopt
  // until set() has stored a value.
  std::optional<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// A function-local static is built on first call, so even another file's static initialiser can
// use the cell.
OnceCell<std::filesystem::path>& skills_cell() {
  static OnceCell<std::filesystem::path> c;
  return c;
}

}  // namespace

bool set_bundled_skills_dir(std::filesystem::path p) { return skills_cell().set(std::move(p)); }
std::optional<std::filesystem::path> bundled_skills_dir_cell() { return skills_cell().get(); }

std::optional<std::filesystem::path> resource_dir(std::string* error) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return exe.parent_path();
}

}  // namespace varnel::platform

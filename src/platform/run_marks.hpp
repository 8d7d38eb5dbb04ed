// RunMark: a process's mark that it is running something named (a task's turn), which any
// process of the user can test while the mark lives. It is a file of its own in a marks
// folder, flock'ed by the process that made it: the lock goes with its process however
// that ends (kill -9, a crash), so a mark never outlives it, whatever later takes its pid.
// Move-only; any thread.
#pragma once
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::platform {

class RunMark {
 public:
  RunMark() = default;  // holds nothing
  RunMark(RunMark&& o) noexcept;
  RunMark& operator=(RunMark&& o) noexcept;
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark() { release(); }
  bool held() const { return fd_ >= 0; }
  // The mark's file goes, then its lock; holding nothing after.
  void release();

 private:
  friend Result<RunMark> hold_run_mark(const std::filesystem::path& folder, std::string_view name);
  RunMark(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// A new mark of `name` in `folder`, which is made (private) when missing. Marks of one
// name may be held by many at once (two turns of a task, two processes).
Result<RunMark> hold_run_mark(const std::filesystem::path& folder, std::string_view name);

// Those of `names` that a live mark in `folder` names. The files of marks whose holder
// has gone are removed on the way.
std::set<std::string> held_run_marks(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace varnel::platform

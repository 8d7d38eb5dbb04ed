// The hold one mission run takes on a workspace's sandbox: an exclusive lock on
// `.varnel/sandbox.lock`, across processes as well as threads, released when the holder
// drops it or its process dies. A second run on the workspace is refused, not queued.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::sandbox {

class SandboxHold {
 public:
  SandboxHold(SandboxHold&& o) noexcept;
  SandboxHold& operator=(SandboxHold&& o) noexcept;
  SandboxHold(const SandboxHold&) = delete;
  SandboxHold& operator=(const SandboxHold&) = delete;
  ~SandboxHold();

 private:
  friend Result<SandboxHold> hold_sandbox(std::string_view workspace, std::string_view task_id);
  explicit SandboxHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Refuses with "Another mission (task {}) is already working in this workspace. Wait for it
// to finish or stop it, then start this mission again." while another run holds it.
Result<SandboxHold> hold_sandbox(std::string_view workspace, std::string_view task_id);

}  // namespace varnel::sandbox

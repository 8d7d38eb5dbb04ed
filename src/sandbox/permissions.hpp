// Permission rules, subjects, session grants and answers. The pending-request table,
// the session grants and the answer channel are process-wide, each behind its own
// lock, created on first use and never persisted; grants only ever grow.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/project_config.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::sandbox {

// The rules are the project configuration's; resolution is mission::permission_for_tool.
using mission::PermissionAction;
using mission::PermissionConfig;

// The action as the dispatch applies it: for the read-only tools an ask becomes allow
// only when no rule names the tool explicitly; an explicit ask is honoured.
PermissionAction effective_permission(const PermissionConfig& config, std::string_view tool,
                                      const protocol::ToolTraits& traits);
// What a call of a tool that a rule denies answers with.
std::string permission_deny_text(std::string_view tool);

// What the project's permission rules say of one call before anyone is asked (the tool
// road's gate). A write to the project configuration (which holds the rules) always
// needs the user.
enum class Permit { Run, Deny, Ask, ConfigWrite };
Permit permit_call(const mission::ProjectConfig& cfg, std::string_view name, const protocol::ToolTraits& traits,
                   const json& args, const std::string& workspace);
// True when the call would write the workspace's project configuration.
bool writes_project_config(std::string_view name, const protocol::ToolTraits& traits, const json& args,
                           const std::string& workspace);
// True when the real path of `path` (a resolved write target) is the workspace's
// project configuration file.
bool is_project_config_path(std::string_view path, std::string_view workspace);

using PermissionSubject = std::string;

std::string normalize_subject_path(std::string_view path, std::string_view workspace);
PermissionSubject format_permission_subject(std::string_view task_id, std::string_view workspace, std::string_view mode,
                                            std::string_view risk, std::string_view value, std::string_view kind);
std::vector<PermissionSubject> collect_permission_subjects(std::string_view task_id, std::string_view workspace,
                                                           std::string_view mode, std::string_view tool,
                                                           const protocol::ToolTraits& traits, const json& args);

bool session_grants_cover(std::string_view task_id, const std::vector<PermissionSubject>& subjects);
void remember_pending_permission(std::string_view request_id, std::vector<PermissionSubject> subjects);
void forget_pending_permission(std::string_view request_id);
// The task id a pending request was made for; nullopt when it is not pending.
std::optional<std::string> pending_permission_task(std::string_view request_id);
void record_permission_response(std::string_view request_id, std::string_view task_id, bool approved, bool for_session);
// Remembers which task a request belongs to, also when session approval is off.
void register_permission_request(std::string_view request_id, std::string_view task_id);

struct PermissionResponse {
  std::string request_id;
  bool approved = false;
  bool for_session = false;
};
// The process-wide answer channel (32 slots).
const platform::Broadcast<PermissionResponse>& permission_responses();
// Number of callers currently subscribed and waiting for an answer.
std::size_t permission_waiters();

enum class PermissionWait { Approved, Denied, TimedOut, Cancelled };

// A subscription made before the request is announced, so an early answer is kept.
class PermissionWaiter {
 public:
  PermissionWaiter();
  ~PermissionWaiter();
  PermissionWaiter(const PermissionWaiter&) = delete;
  PermissionWaiter& operator=(const PermissionWaiter&) = delete;
  // Waits for the answer to `request_id`, at most `limit`, racing `cancel`.
  PermissionWait wait(std::string_view request_id, std::chrono::milliseconds limit,
                      const platform::CancelToken& cancel);

 private:
  platform::Broadcast<PermissionResponse>::Receiver rx_;
};

// The body of the respond_permission command. A given task id must be the task the
// request was made for.
Status respond_permission(std::string_view request_id, bool approved, std::optional<bool> for_session,
                          std::optional<std::string_view> task_id);
// The same, for a command wrapper that puts "Failed to send permission response: "
// before a failed send itself: that failure is the bare "channel closed".
Status deliver_permission_answer(std::string_view request_id, bool approved, std::optional<bool> for_session,
                                 std::optional<std::string_view> task_id);

}  // namespace varnel::sandbox

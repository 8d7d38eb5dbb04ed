/*
 * Decides whether a tool call runs, is refused or needs the user, and carries the user's answer
 * back to the caller waiting for it. permit_call weighs the project's rules and the call's write
 * targets, while collect_permission_subjects turns a call into strings that a session approval
 * stores per task and session_grants_cover compares later. An answer enters at
 * deliver_permission_answer, which checks the task, records any grant and then broadcasts to the
 * PermissionWaiter objects. A request's subjects must be remembered before its answer arrives,
 * because a grant is built only from that pending entry.
 */
#include "sandbox/permissions.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "protocol/call_texts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/path_policy.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/tool_traits.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;
using text::any_of;
using text::has;

PermissionAction effective_permission(const PermissionConfig& config, std::string_view tool,
                                      const protocol::ToolTraits& traits) {
  auto action = mission::permission_for_tool(config, tool);
  // Only a rule key equal to the tool's name counts as explicit, so a read-only tool whose ask
  // comes from anywhere else is allowed.
  if (action == PermissionAction::Ask && traits.read_only && !config.rules.contains(std::string(tool)))
    return PermissionAction::Allow;
  return action;
}

// Both sides go through real_path, so the comparison is between resolved locations and not between
// spellings of the path.
bool is_project_config_path(std::string_view path, std::string_view workspace) {
  if (workspace.empty()) return false;
  return platform::real_path(fs::path(std::string(path))) ==
         platform::real_path(fs::path(std::string(workspace)) / "varnel.json");
}

// The traits choose where the targets come from, and the first branch that holds wins: patch
// headers, then the path arguments of a media tool, then the one path of a file tool. A call with
// none of these traits has no targets and gives false.
bool writes_project_config(std::string_view, const protocol::ToolTraits& traits, const json& args,
                           const std::string& workspace) {
  if (workspace.empty()) return false;
  std::vector<std::string> targets;
  if (traits.patch_paths) {
    for (const auto& h : patch_headers(patch_text(traits, args))) targets.push_back(h.path);
  } else if (traits.media_output) {
    for (const auto& key : traits.path_args) targets.emplace_back(protocol::defined_arg_view(args, key));
  } else if (traits.mutates_files) {
    targets.emplace_back(protocol::text_of(protocol::call_texts(args).path));  // the file a file tool writes
  }
  for (const auto& t : targets) {
    if (t.empty()) continue;
    // Relative targets are taken from the workspace, not the process's folder: "varnel.json" with
    // workspace "/w" is checked as "/w/varnel.json".
    std::string full = fs::path(t).is_absolute() ? t : (fs::path(workspace) / t).string();
    if (is_project_config_path(full, workspace)) return true;
  }
  return false;
}

Permit permit_call(const mission::ProjectConfig& cfg, std::string_view name, const protocol::ToolTraits& traits,
                   const json& args, const std::string& workspace) {
  const auto action = effective_permission(cfg.permission, name, traits);
  if (action == PermissionAction::Deny) return Permit::Deny;
  // This stands after the deny check, so a denied tool stays denied, and before the last line, so
  // even an allow rule does not let a configuration write run unasked.
  if (writes_project_config(name, traits, args, workspace)) return Permit::ConfigWrite;
  return action == PermissionAction::Ask ? Permit::Ask : Permit::Run;
}

std::string permission_deny_text(std::string_view tool) {
  return "BLOCKED by permission config: tool '" + std::string(tool) +
         "' is set to 'deny' in varnel.json. The user has explicitly disabled this tool. Do not retry.";
}

// ---- subjects -----------------------------------------------------------------

namespace {

// fs::canonical fails for a path that does not exist, so a file still to be created keeps the
// caller's fallback text.
std::string canonical_text(const fs::path& p, const std::string& fallback) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? fallback : utf8::lossy(c.string());
}

// Trailing slashes are cut so that "/w/" and "/w" give the same field even when the folder cannot
// be resolved; the size check keeps the root "/" from becoming empty.
std::string workspace_field(std::string_view workspace) {
  if (workspace.empty()) return "(none)";
  auto s = canonical_text(fs::path(workspace), utf8::lossy(workspace));
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The pieces are views into `s`, so the text must outlive them. decode moves `i` past one
// character, and `end` follows only after a non-space one, so a piece never includes the
// whitespace that ended it: "ls  -l" gives "ls" and "-l".
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = utf8::decode(s, i);
    if (utf8::is_whitespace(c)) continue;
    std::size_t end = i;
    while (i < s.size()) {
      std::size_t at = i;
      if (utf8::is_whitespace(utf8::decode(s, i))) {
        i = at;
        break;
      }
      end = i;
    }
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

// The first word that is an http or https URL gives the value, with surrounding quotes stripped.
// Both schemes share one prefix, so they yield the same subject for a host; a port stays part of
// it. For example, "u@host:8080/a" after the scheme gives "host:8080".
std::string egress_value(std::string_view command) {
  for (auto piece : split_ws(command)) {
    while (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.remove_suffix(1);
    std::string_view rest;
    if (piece.starts_with("https://"))
      rest = piece.substr(8);
    else if (piece.starts_with("http://"))
      rest = piece.substr(7);
    else
      continue;
    auto host = rest.substr(0, rest.find('/'));
    // The last '@' is used because what follows it is the host, even if the user part holds an '@'
    // itself.
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    return "https-or-http://" + std::string(host);
  }
  return "unknown-host";
}

}  // namespace

// With no workspace a relative path stays relative, and canonical then resolves it against the
// process's current folder.
std::string normalize_subject_path(std::string_view path, std::string_view workspace) {
  if (path.empty()) return "(empty)";
  fs::path p{std::string(path)};
  if (!p.is_absolute() && !workspace.empty()) p = fs::path(std::string(workspace)) / p;
  return canonical_text(p, utf8::lossy(p.string()));
}

// Grants are compared as whole strings, so a change in any field, or in their order here, makes an
// earlier grant stop matching. The mode is trimmed and lower-cased first. A typical result is
// "t1|/w|auto|write|/w/a.txt|file".
PermissionSubject format_permission_subject(std::string_view task_id, std::string_view workspace, std::string_view mode,
                                            std::string_view risk, std::string_view value, std::string_view kind) {
  std::string m = text::ascii_lower(utf8::trim(mode));
  std::string out;
  out.append(task_id).append("|").append(workspace_field(workspace)).append("|").append(m).append("|");
  out.append(risk).append("|").append(value).append("|").append(kind);
  return out;
}

// The branches are tried in order and the first matching trait decides the kind. An empty result
// is meaningful: session_grants_cover refuses an empty list, so such a call cannot be covered by a
// session grant.
std::vector<PermissionSubject> collect_permission_subjects(std::string_view task_id, std::string_view workspace,
                                                           std::string_view mode, std::string_view tool,
                                                           const protocol::ToolTraits& traits, const json& args) {
  std::vector<PermissionSubject> out;
  auto subject = [&](std::string_view risk, std::string_view value, std::string_view kind) {
    out.push_back(format_permission_subject(task_id, workspace, mode, risk, value, kind));
  };
  if (writes_named_file(traits)) {
    subject("write", normalize_subject_path(named_path(traits, args), workspace), "file");
  } else if (traits.patch_paths) {
    for (const auto& h : patch_headers(patch_text(traits, args)))
      subject(h.action == "delete" ? "delete" : "write", normalize_subject_path(h.path, workspace), "patch");
    // unique drops only neighbouring duplicates, hence the sort; two headers that write the same
    // file leave one subject.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  } else if (traits.time_class == protocol::TimeClass::Shell) {
    auto command = protocol::defined_arg_view(args, traits.command_arg);
    if (is_network_command(command)) subject("network", egress_value(command), "egress");
    auto trimmed = utf8::trim(command);
    if (trimmed.empty() || trimmed.size() > 240) return out;
    if (any_of(trimmed, {">", "<", "|", ";", "&&", "||", "`", "$(", "${", "\n", "\r"})) return out;
    // The added spaces let a word match at either end of the command: "rm x" becomes " rm x " and
    // contains " rm ", while "farm x" does not.
    auto padded = " " + text::ascii_lower(trimmed) + " ";
    if (any_of(padded, {" sudo ", " rm ", " dd ", " mkfs ", " chmod ", " chown ", " curl ", " wget ", " nc ", " ncat ",
                        " ssh ", " scp ", " rsync "}))
      return out;
    // Words are rejoined with single spaces, so "ls   -l" and "ls -l" share one subject.
    std::string joined;
    for (auto w : split_ws(trimmed)) {
      if (!joined.empty()) joined += ' ';
      joined.append(w);
    }
    subject("execute", joined, "shell-exact");
  } else if (traits.mcp) {
    subject("mcp", tool, "mcp");
  } else {
    // Here, as for mcp, the value is just the tool's name; the arguments do not enter the subject,
    // so a grant applies to the tool whatever it is called with.
    subject("other", tool, "tool");
  }
  return out;
}

// ---- pending requests, grants, answers -----------------------------------------

namespace {

struct Pending {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<PermissionSubject>> subjects;
  std::unordered_map<std::string, std::string> owner;  // request id -> task id
};
Pending& pending() {
  static Pending p;
  return p;
}

struct Grants {
  std::mutex mu;
  std::unordered_map<std::string, std::set<PermissionSubject>> by_task;
};
Grants& grants() {
  static Grants g;
  return g;
}

// Changed only by PermissionWaiter's constructor and destructor; deliver_permission_answer reads
// it to learn whether anyone is listening.
std::atomic<std::size_t> g_waiters{0};

}  // namespace

bool session_grants_cover(std::string_view task_id, const std::vector<PermissionSubject>& subjects) {
  // all_of is true for an empty range, so without this line a call with no subjects would count as
  // granted.
  if (subjects.empty()) return false;
  auto& g = grants();
  std::lock_guard lk(g.mu);
  auto it = g.by_task.find(std::string(task_id));
  if (it == g.by_task.end()) return false;
  // Every subject must be granted: a patch touching two files is not covered when only one of them
  // was approved.
  return std::all_of(subjects.begin(), subjects.end(), [&](const auto& s) { return it->second.contains(s); });
}

void remember_pending_permission(std::string_view request_id, std::vector<PermissionSubject> subjects) {
  auto& p = pending();
  std::lock_guard lk(p.mu);
  p.subjects.insert_or_assign(std::string(request_id), std::move(subjects));
}

void register_permission_request(std::string_view request_id, std::string_view task_id) {
  auto& p = pending();
  std::lock_guard lk(p.mu);
  p.owner.insert_or_assign(std::string(request_id), std::string(task_id));
}

void forget_pending_permission(std::string_view request_id) {
  auto& p = pending();
  std::lock_guard lk(p.mu);
  p.subjects.erase(std::string(request_id));
}

std::optional<std::string> pending_permission_task(std::string_view request_id) {
  auto& p = pending();
  std::lock_guard lk(p.mu);
  auto it = p.owner.find(std::string(request_id));
  if (it == p.owner.end()) return std::nullopt;
  return it->second;
}

// The subjects leave the pending table whatever the answer is, so a repeated answer to the same
// request finds none and grants nothing. The inner block ends before the grants lock is taken, so
// the two locks are never held together.
void record_permission_response(std::string_view request_id, std::string_view task_id, bool approved,
                                bool for_session) {
  std::vector<PermissionSubject> subjects;
  {
    auto& p = pending();
    std::lock_guard lk(p.mu);
    if (auto it = p.subjects.find(std::string(request_id)); it != p.subjects.end()) {
      subjects = std::move(it->second);
      p.subjects.erase(it);
    }
  }
  if (!approved || !for_session || task_id.empty() || subjects.empty()) return;
  auto& g = grants();
  std::lock_guard lk(g.mu);
  auto& set = g.by_task[std::string(task_id)];
  set.insert(subjects.begin(), subjects.end());
}

const platform::Broadcast<PermissionResponse>& permission_responses() {
  static const platform::Broadcast<PermissionResponse> channel(32);
  return channel;
}

std::size_t permission_waiters() { return g_waiters.load(); }

// The receiver is subscribed before the count rises, and the destructor lowers the count before
// the receiver goes, so a counted waiter always has a live subscription.
PermissionWaiter::PermissionWaiter() : rx_(permission_responses().subscribe()) { ++g_waiters; }
PermissionWaiter::~PermissionWaiter() { --g_waiters; }

PermissionWait PermissionWaiter::wait(std::string_view request_id, std::chrono::milliseconds limit,
                                      const platform::CancelToken& cancel) {
  // One fixed deadline on the steady clock serves all rounds, so answers to other requests do not
  // extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cancel.cancelled()) return PermissionWait::Cancelled;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return PermissionWait::TimedOut;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast cuts fractions, so less than a millisecond left would become 0; the wait is raised
    // to 1 ms.
    auto msg = rx_.recv(std::max(left, std::chrono::milliseconds(1)), cancel);
    // No message is not yet a result: the next round's checks tell cancellation from timeout.
    if (!msg) continue;
    if (msg->request_id == request_id) return msg->approved ? PermissionWait::Approved : PermissionWait::Denied;
  }
}

Status respond_permission(std::string_view request_id, bool approved, std::optional<bool> for_session,
                          std::optional<std::string_view> task_id) {
  auto r = deliver_permission_answer(request_id, approved, for_session, task_id);
  // This compares the exact text that deliver_permission_answer returns, so the two strings must
  // change together.
  if (!r && r.error() == "channel closed") return fail("Failed to send permission response: channel closed");
  return r;
}

Status deliver_permission_answer(std::string_view request_id, bool approved, std::optional<bool> for_session,
                                 std::optional<std::string_view> task_id) {
  if (task_id) {
    // A grant must land on the task that asked: the request's own task, else the
    // task named at the front of the request id.
    auto owner = pending_permission_task(request_id);
    // By the id alone, "t1_7" belongs to "t1", but "t12_7" does not, since the character after
    // "t1" is '2'; "t1_" fails too, because something must follow the underscore.
    bool matches = owner ? *owner == *task_id
                         : (!task_id->empty() && request_id.size() > task_id->size() + 1 &&
                            request_id.starts_with(*task_id) && request_id[task_id->size()] == '_');
    if (!matches)
      return fail("Permission request " + std::string(request_id) + " does not belong to task " +
                  std::string(*task_id));
  }
  // Without a task id there is no task to hold a grant, so the approval counts for this one
  // request only.
  bool session = task_id ? for_session.value_or(false) : false;
  // Recorded before the send, so a waiter woken by the answer already finds the grant in place.
  record_permission_response(request_id, task_id.value_or(std::string_view{}), approved, session);
  if (permission_waiters() == 0) return fail("channel closed");
  permission_responses().send({std::string(request_id), approved, session});
  {
    auto& p = pending();
    std::lock_guard lk(p.mu);
    p.owner.erase(std::string(request_id));
  }
  return {};
}

}  // namespace varnel::sandbox

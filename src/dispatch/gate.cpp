// Ask-mode gate, permission rules with approval, and the chat confirmation of calls a
// hook wants confirmed. Every wait races the mission's token and subscribes before
// the request is announced.
#include <algorithm>
#include <filesystem>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "mission/run_control.hpp"
#include "platform/event_catalogue.hpp"
#include "sandbox/permissions.hpp"
#include "sandbox/risk_guards.hpp"
#include "tools/tool_road.hpp"

namespace varnel::dispatch {
namespace {

using sandbox::PermissionAction;

// The words of a typed reply, split at white space and punctuation.
std::vector<std::string> reply_words(std::string_view lower) {
  // One pass over code points builds a word until a separator or the end of input closes it. "ok,
  // go" gives "ok" at the comma, nothing at the space because the word is empty there, and "go" at
  // the end.
  std::vector<std::string> out;
  std::string word;
  std::size_t i = 0;
  while (i < lower.size()) {
    // decode advances i, so the start byte is kept to copy the whole character, however many bytes
    // it takes.
    std::size_t at = i;
    char32_t c = utf8::decode(lower, i);
    bool sep = utf8::is_whitespace(c) || c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':' ||
               c == 0x3002 || c == 0xFF0C || c == 0xFF01;
    if (!sep) word.append(lower.substr(at, i - at));
    // The end-of-input test is what keeps a last word that has no punctuation after it. The clear
    // is needed because a moved-from string has no specified content.
    if ((sep || i >= lower.size()) && !word.empty()) out.push_back(std::move(word)), word.clear();
  }
  return out;
}

// Whole words are compared, so "know" does not count as "no" and "n" counts only when it stands
// alone.
bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> set) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return std::find(set.begin(), set.end(), w) != set.end(); });
}

// A reply approves only with an affirmative word and no word of refusal.
bool refuses(std::string_view lower, const std::vector<std::string>& words) {
  // The Chinese terms are searched as substrings because Chinese puts no spaces between words, so
  // reply_words would not split them out.
  return has_word(words, {"no", "not", "don't", "dont", "deny", "denied", "cancel", "reject", "never", "stop", "n"}) ||
         lower.find("不") != std::string_view::npos || lower.find("拒") != std::string_view::npos;
}

bool affirmative(std::string_view lower, const std::vector<std::string>& words) {
  if (has_word(words, {"yes", "y", "ok", "okay", "allow", "approve", "approved", "sure", "go", "proceed", "confirm",
                       "continue", "always"}))
    return true;
  // A negated form such as "不可以" matches here too, so the caller has to consult refuses as well.
  for (std::string_view w : {"是", "好", "可以", "同意", "允许", "确认", "始终"})
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool ask_mode_blocks_tool(const protocol::ToolTraits& traits) { return !traits.ask_mode; }

// Run means nothing has been answered and the caller may go on; Answered means the call already
// has its outcome and must not be answered again. The other gates here keep the same contract.
Gate confirm_deny_check(Round& r, const std::string& id, const std::string& name, const mission::ProjectConfig& cfg) {
  // Only a rule's deny is asked here: the confirmation itself is the approval.
  static const json no_args = json::object();
  // The arguments and the workspace are passed empty, so the verdict does not depend on what this
  // particular call contains. Verdicts other than Deny let it through.
  if (tools::permit_call(cfg, name, traits_of(r.entry(name)), no_args, {}) != tools::Permit::Deny) return Gate::Run;
  r.answer(id, name, ToolOutcome::blocked(permission_deny_text(name)));
  r.note("Permission", "🚫 Denied: " + name);
  return Gate::Answered;
}

// Settles the call in stages: the configured verdict, then the safety check, then session grants,
// then a question to the user. A stage that can decide returns at once, so a request is registered
// only when none of them did.
Gate permission_step(Round& r, const std::string& id, const std::string& name, const json& args,
                     const mission::ProjectConfig& cfg) {
  const auto& traits = traits_of(r.entry(name));
  const auto permit = tools::permit_call(cfg, name, traits, args, r.ctx.workspace);
  if (permit == tools::Permit::Deny) {
    r.answer(id, name, ToolOutcome::blocked(permission_deny_text(name)));
    r.note("Permission", "🚫 Denied: " + name);
    return Gate::Answered;
  }
  // A config write is tracked separately because it takes none of the shortcuts below: session
  // grants are not consulted, it cannot be remembered, and headless auto-approval does not apply.
  const bool config_write = permit == tools::Permit::ConfigWrite;
  if (config_write) {
    r.note("Permission", "🔐 " + name + " would change varnel.json — asking approval.");
    if (mission::headless_run()) {
      r.answer(id, name, ToolOutcome::blocked(tools::project_config_refusal_text(name)));
      r.note("Permission", "🚫 Denied in headless run: " + name);
      return Gate::Answered;
    }
  } else if (permit == tools::Permit::Run) {
    // A Run verdict is not final. Careful missions use the general risk test, others ask only
    // about writes outside the workspace.
    bool risky = r.ctx.careful ? sandbox::is_risky_tool_call(traits, args, r.ctx.workspace)
                               : sandbox::writes_outside_workspace(traits, args, r.ctx.workspace);
    if (!risky) return Gate::Run;
    r.note("Permission", "🔐 " + name + " flagged by safety policy — asking approval.");
  }

  bool flag = cfg.features.session_approval_v2;
  // Stays empty for a config write or with the feature off, which also makes can_remember false
  // below.
  std::vector<sandbox::PermissionSubject> subjects;
  if (flag && !config_write) {
    subjects =
        sandbox::collect_permission_subjects(r.ctx.task_id, r.ctx.workspace, r.ctx.task_mode, name, traits, args);
    if (sandbox::session_grants_cover(r.ctx.task_id, subjects)) {
      r.note("Permission", "✅ Session-approved: " + name);
      return Gate::Run;
    }
  }
  // Task "t1" and call "c7" give "t1_c7". The pending subjects, the registration, the event and
  // the wait all use this id, so they must agree.
  std::string request_id = r.ctx.task_id + "_" + id;
  bool can_remember = flag && !subjects.empty();
  if (flag) sandbox::remember_pending_permission(request_id, subjects);
  sandbox::register_permission_request(request_id, r.ctx.task_id);
  sandbox::PermissionWaiter waiter;  // before the request goes out, so an early answer is kept
  r.host.emit(platform::events::ToolPermissionRequest{request_id, r.ctx.task_id, name, id,
                                                      std::string(utf8::take(compact(args), 300)), flag, can_remember});
  r.note("Permission", "🔐 Asking approval for: " + name + " …");
  if (!config_write && mission::headless_auto_approve()) {
    log::line("[Permission] VR_HEADLESS auto-approved " + name);
    r.note("Permission", "✅ Headless auto-approved: " + name);
    return Gate::Run;
  }
  r.host.commit_held();  // what the user reads beside the question is in before the wait
  // A denial, a timeout and a cancelled wait all miss the Approved test and end in the same
  // recoverable answer; only the timeout gets extra handling first.
  auto outcome = waiter.wait(request_id, r.timeouts.permission_wait, r.cancel);
  if (outcome == sandbox::PermissionWait::Approved) {
    r.note("Permission", "✅ User approved: " + name);
    return Gate::Run;
  }
  if (outcome == sandbox::PermissionWait::TimedOut) {
    log::line("[Permission] No response for '" + name + "' after 600s — recoverable deny.");
    if (flag) sandbox::forget_pending_permission(request_id);
  }
  r.answer(id, name,
           ToolOutcome::denied(
               "PERMISSION_TIMEOUT_OR_DENIED: tool '" + name +
               "' was not approved. This is recoverable — after the user is available, call the same tool again (or "
               "ask them to approve in the permission dialog). Do not invent a workaround that bypasses approval."));
  r.note("Permission", "⏸️ Permission pending/denied (recoverable): " + name);
  return Gate::Answered;
}

// Unlike permission_step this answers no call; it only reports the decision, and the caller must
// act on false.
bool ask_shell_approval(TaskHost& host, const protocol::ToolTable& tools, const std::string& task_id,
                        const std::string& call_id, const std::string& command, std::chrono::milliseconds limit,
                        const platform::CancelToken& cancel) {
  // The suffix keeps this request apart from the one permission_step may have made for the same
  // call.
  const std::string request_id = task_id + "_" + call_id + "_shell";
  sandbox::register_permission_request(request_id, task_id);
  sandbox::PermissionWaiter waiter;  // before the request goes out, so an early answer is kept
  // The name shown is looked up by trait, and is empty when the table has no shell tool.
  const protocol::ToolEntry* shell_entry = protocol::find_where(tools, &protocol::ToolTraits::runs_shell);
  const std::string shell = shell_entry ? shell_entry->name : std::string();
  host.emit(platform::events::ToolPermissionRequest{request_id, task_id, shell, call_id,
                                                    std::string(utf8::take(compact(json{{"command", command}}), 300)),
                                                    false, false});
  if (mission::headless_auto_approve()) {
    log::line("[Permission] VR_HEADLESS auto-approved " + shell);
    return true;
  }
  host.commit_held();
  // Anything but an explicit approval counts as no, including a timeout.
  return waiter.wait(request_id, limit, cancel) == sandbox::PermissionWait::Approved;
}

Gate chat_confirmation(Round& r, const DeferredCall& c, const std::string& question) {
  auto has = [&](std::string_view w) { return question.find(w) != std::string::npos; };
  // The first match wins, so a question with both "delete" and "move files" gets "delete_files".
  // The key is what an "always" reply covers: later calls by other tools pass too if their
  // question yields the same key, while the "op_" fallback is tied to one tool name.
  std::string key = has("delete") || has("rm ")       ? "delete_files"
                    : has("move files") || has("mv ") ? "move_files"
                    : has("write to") || has("> /")   ? "write_system"
                                                      : "op_" + c.name;
  auto& allowed = r.agent.session_allowed_tools;
  if (allowed) {
    // The lock lives only in this block, so it is not held while waiting for the user's reply.
    std::lock_guard lk(allowed->mu);
    if (allowed->allowed.contains(key)) {
      r.system("✅ Auto-approved (always allow: " + key + ")");
      return Gate::Run;
    }
  }
  r.note("SecurityHook", question + "||" + key);
  (void)r.host.set_task_status(r.ctx.task_id, "clarifying");
  r.host.emit(platform::events::TaskUpdate{.task_id = r.ctx.task_id, .status = "clarifying"});
  auto reply = r.host.wait_for_user_reply(r.ctx.task_id, r.timeouts.confirmation_wait, r.cancel);
  (void)r.host.set_task_status(r.ctx.task_id, "running");
  // No reply is treated as a refusal, so the operation never runs by default.
  if (!reply) {
    r.answer(c.id, c.name, ToolOutcome::denied("DENIED: Confirmation timed out (120s). Operation skipped."));
    return Gate::Answered;
  }
  r.host.emit(platform::events::TaskUpdate{.task_id = r.ctx.task_id, .status = "running"});
  // The word lists are lower case, so "YES" matches only after this.
  auto lower = utf8::to_lower(*reply);
  auto words = reply_words(lower);
  // Refusal outranks approval: "yes, but not that" is denied for its "not". An empty or unrelated
  // reply is denied too, having no affirmative word.
  bool denied = refuses(lower, words) || !affirmative(lower, words);
  // "always" is itself on the affirmative list, so it is enough alone, but "no, always ask" is
  // already denied and stores nothing.
  if (!denied && (has_word(words, {"always"}) || lower.find("始终") != std::string::npos)) {
    if (allowed) {
      std::lock_guard lk(allowed->mu);
      allowed->allowed.insert(key);
    }
    r.system("✅ Always allowed: " + key + " (for this session)");
    return Gate::Run;
  }
  if (denied) {
    r.system("🚫 User denied this operation.");
    r.answer(c.id, c.name, ToolOutcome::denied("DENIED: User rejected this operation. Try a different approach."));
    return Gate::Answered;
  }
  r.system("✅ User approved.");
  return Gate::Run;
}

}  // namespace varnel::dispatch

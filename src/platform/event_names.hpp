// Every event name the back end emits, in one place, so an emitter and a listener (the
// relay forwarder, tests) cannot drift apart by a typo.
#pragma once
#include <string_view>

namespace varnel::platform::events {

// Missions, tasks and the agent loop.
inline constexpr std::string_view kMissionStatus = "mission-status";
inline constexpr std::string_view kTaskUpdate = "task-update";
inline constexpr std::string_view kTaskTreeUpdated = "task-tree-updated";
inline constexpr std::string_view kDecisionResolved = "decision-resolved";
inline constexpr std::string_view kDelegationSubtaskUpdate = "delegation-subtask-update";
inline constexpr std::string_view kSandboxFocus = "sandbox-focus";
inline constexpr std::string_view kAgentToken = "agent-token";
inline constexpr std::string_view kAgentToolStart = "agent-tool-start";
inline constexpr std::string_view kAgentNow = "agent-now";
inline constexpr std::string_view kTokenUsage = "token-usage";
inline constexpr std::string_view kContextUsage = "context-usage";
inline constexpr std::string_view kTurnDiff = "turn-diff";
inline constexpr std::string_view kToolPermissionRequest = "tool-permission-request";
// Chat, flows, terminals, runs, browser, learning, assets, phone link.
inline constexpr std::string_view kChatStream = "chat-stream";
inline constexpr std::string_view kFlowProgress = "flow-progress";
inline constexpr std::string_view kFlowDraft = "flow-draft";
inline constexpr std::string_view kPtyOutput = "pty-output";
inline constexpr std::string_view kPtyExit = "pty-exit";
inline constexpr std::string_view kRunStatus = "run-status";
inline constexpr std::string_view kRunPortDetected = "run-port-detected";
inline constexpr std::string_view kBrowserNavigate = "browser-navigate";
inline constexpr std::string_view kRetrospectiveTreeUpdated = "retrospective-tree-updated";
inline constexpr std::string_view kLearningReference = "learning-reference";
inline constexpr std::string_view kAssetsChanged = "assets-changed";
inline constexpr std::string_view kPhoneBound = "phone-bound";
// The shell: a deep link opened while running.
inline constexpr std::string_view kDeepLinkNewUrl = "deep-link://new-url";

}  // namespace varnel::platform::events

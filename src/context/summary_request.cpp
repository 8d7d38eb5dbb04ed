/*
 * Turns a conversation into the prompt that asks a model for a structured summary, and checks the
 * summary that comes back. summarize_chat_message reduces one message to a "[role] text" line,
 * conversation_lines joins those lines, and the two request builders wrap them between the goal
 * and a closing instruction, one of them leaving earlier checkpoints out.
 * summary_has_required_sections looks for headings that the system prompt dictates, so the two
 * must change together.
 */
#include "context/summary_request.hpp"

#include "context/compaction.hpp"
#include "core/utf8.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"

namespace varnel::context {

// The Goal, Progress, Done and Relevant Files headings and the CREATED and MODIFIED tags are what
// summary_has_required_sections searches for; renaming them here alone could make it turn down
// summaries that follow the template.
const std::string_view kSummarizerSystemPrompt =
    "You are a coding session summarizer. Analyze the conversation and produce a structured summary in EXACTLY this "
    "format:\n\n"
    "## Goal\nSingle-sentence summary of the task.\n\n"
    "## Constraints & Preferences\nUser constraints, specifications, rejected approaches, or \"(none)\".\n\n"
    "## Progress\n### Done\nCompleted work with FULL FILE PATHS for every file created/modified, or \"(none)\".\n"
    "### In Progress\nCurrent work, or \"(none)\".\n### Blocked\nBlockers, or \"(none)\".\n\n"
    "## Key Decisions\nKey technical decisions and reasoning, or \"(none)\".\n\n"
    "## Next Steps\nOrdered next actions, or \"(none)\".\n\n"
    "## Critical Context\nImportant technical facts, errors encountered, open questions, or \"(none)\".\n\n"
    "## Failed Commands & Blocked Edits\nExact failing shell/test/check commands, LSP/project-check errors, and edit "
    "targets that failed — with enough detail to retry. Or \"(none)\".\n\n"
    "## Relevant Files\nFile paths and why they matter, or \"(none)\".\nFormat: - [CREATED|MODIFIED|READ] "
    "/full/path/to/file (description)\n\n"
    "RULES:\n- Be terse: bullets, not prose\n- NEVER omit file paths — they are the most critical information\n"
    "- Preserve exact commands, identifiers, and error messages\n- Do NOT mention that you are summarizing or that "
    "context was compacted\n- Do NOT add commentary about the summarization process";

// The form of the content decides the line: a string is cut to 800 by utf8::take, an array has its
// text parts joined by spaces without a cut, and only when it is neither are an assistant's tool
// calls named instead. So a message with both text and calls shows just the text. nullopt means
// there is nothing to show, as for an array without text parts.
std::optional<std::string> summarize_chat_message(const json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string role(protocol::role_of(message, "?"));
  const json content = message.value("content", json(nullptr));
  std::string text;
  if (content.is_string()) {
    text = std::string(utf8::take(content.get_ref<const std::string&>(), 800));
  } else if (content.is_array()) {
    bool any = false;
    for (const auto& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        if (any) text += ' ';
        text += part["text"].get_ref<const std::string&>();
        any = true;
      }
    if (!any) return std::nullopt;
  } else if (role == "assistant" && message.contains("tool_calls") && message["tool_calls"].is_array()) {
    std::string names;
    for (const auto& call : message["tool_calls"]) {
      if (!names.empty()) names += ", ";
      if (call.is_object() && call.contains("function") && call["function"].is_object())
        names += call["function"].value("name", "");
    }
    text = "[Called tools: " + names + "]";
  } else {
    return std::nullopt;
  }
  return "[" + role + "] " + text;
}

namespace {

std::string conversation_lines(const protocol::Conversation& messages, bool skip_checkpoints) {
  std::string out;
  // Starts at 1, so the first message is left out; a conversation of one message or none gives an
  // empty string.
  for (std::size_t i = 1; i < messages.size(); ++i) {
    // Read in its JSON form, one message at a time.
    const json m = messages[i].to_json();
    // The marker may stand anywhere in the text and drops the whole message. Only string content
    // is searched, so a message whose content is an array of parts is kept.
    if (skip_checkpoints && m.is_object() && m.contains("content") && m["content"].is_string() &&
        m["content"].get_ref<const std::string&>().find(kCheckpointMarker) != std::string::npos)
      continue;
    auto line = summarize_chat_message(m);
    if (!line) continue;
    // The separator goes in front of a line and only once there is output, so skipped messages
    // leave no doubled or leading separators.
    if (!out.empty()) out += "\n---\n";
    out += *line;
  }
  return out;
}

constexpr std::string_view kRequestTail =
    "\n\n=== END OF CONVERSATION ===\n\nNow produce the structured summary following the template exactly.";

std::string request_of(std::string_view goal, const protocol::Conversation& messages) {
  return "The agent's original goal was: \"" + std::string(goal) + "\"\n\n=== CONVERSATION TO SUMMARIZE ===\n" +
         conversation_lines(messages, false) + std::string(kRequestTail);
}

std::string request_excluding_checkpoints(std::string_view goal, const protocol::Conversation& messages) {
  return "The agent's original goal was: \"" + std::string(goal) +
         "\"\n\nIMPORTANT: Summarize from the conversation turns below. Do NOT invent progress. Prior session "
         "checkpoints have been excluded so you do not summarize a summary.\n\n=== CONVERSATION TO SUMMARIZE ===\n" +
         conversation_lines(messages, true) + std::string(kRequestTail);
}

}  // namespace

std::optional<std::string> summarize_chat_message(const protocol::ChatMessage& message) {
  return summarize_chat_message(message.to_json());
}

std::string summary_request(std::string_view goal, const protocol::Conversation& messages) {
  return request_of(goal, messages);
}

std::string summary_request_excluding_checkpoints(std::string_view goal, const protocol::Conversation& messages) {
  return request_excluding_checkpoints(goal, messages);
}

bool summary_has_required_sections(std::string_view summary) {
  // Measured in bytes; anything this short is refused whatever headings it has.
  if (summary.size() < 80) return false;
  // Lowercased once so that headings match in any case; the search words below must therefore be
  // lowercase, as "[created]" is for the prompt's CREATED.
  const std::string t = utf8::to_lower(summary);
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  const bool goal = has("## goal") || has("# goal");
  const bool progress = has("## progress") || has("### done");
  // A single "/" anywhere is enough here, as a sign of a path, so a summary with a goal heading
  // and one path passes without a progress section.
  const bool files = has("## relevant files") || has("[created]") || has("[modified]") || has("/");
  return goal && (progress || files);
}

}  // namespace varnel::context

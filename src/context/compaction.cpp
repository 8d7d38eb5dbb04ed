/*
 * Shrinks a conversation that is outgrowing its model and builds the messages that follow a full
 * summary. Two trimming passes, staged and micro, replace older messages with short excerpts in
 * place, sparing the first message and the most recent ones. staged works by token estimates and
 * reports whether trimming was enough, while micro works by byte size and checks no limit. The
 * remaining functions write the old conversation to a history file, make the checkpoint message
 * that carries the summary, and restate the goal and project context.
 */
#include "context/compaction.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "context/brain_files.hpp"
#include "context/intent.hpp"
#include "context/token_budget.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "platform/workspace_files.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::context {

using protocol::ChatMessage;

namespace {

// The history file reads each message in its JSON form.
const std::string* string_content(const json& m) {
  // Null covers a message that isn't an object, has no content, or has content of another type
  // such as an array of parts.
  if (!m.is_object()) return nullptr;
  auto c = m.find("content");
  return c != m.end() && c->is_string() ? &c->get_ref<const std::string&>() : nullptr;
}

std::string excerpt(std::string_view text, std::size_t chars) { return std::string(utf8::take(text, chars)); }

// A replaced message keeps what ties it to the rest of the turn: dropping an answer's id
// or an assistant's calls would leave a call unanswered or an answer orphaned.
ChatMessage rebuilt(const ChatMessage& old, std::string content) { return old.tied(std::move(content)); }

// The message is built anew, so only the tool's name, the call id and the shortened text survive.
// A result without a name becomes "tool".
ChatMessage trimmed_tool_result(const ChatMessage& old, std::string content) {
  const std::string* name = old.name_text();
  ChatMessage m = ChatMessage::tool_result("", std::move(content), name ? *name : "tool");
  m.set_call_id(old.call_id_json());  // the answer's id goes back as it came, of whatever type
  return m;
}

// A running total that never drops below zero.
struct Reclaimed {
  std::uint64_t value = 0;
  // Adds before subtracting so the unsigned total can't wrap: from 100, a gain of 10 at cost 40
  // gives 70, while from 10, a gain of 5 at cost 40 gives 0.
  void add(std::uint64_t gain, std::uint64_t cost) { value = value + gain > cost ? value + gain - cost : 0; }
};

std::string tokens_text(std::uint64_t t) { return std::to_string(t); }

}  // namespace

bool is_sandbox_failure_text(std::string_view content) {
  for (std::string_view m :
       {"🚨 Sandbox build/test failed:", "Sandbox verification failed", "Max sandbox retries reached"})
    if (content.find(m) != std::string_view::npos) return true;
  return false;
}

namespace {

// The conversation a pass changes: every message the pass leaves as it was keeps what was
// worked out from it (its wire text, size, estimate).
struct ConversationEdits {
  // A reference, so passing this struct by value still edits the caller's conversation.
  protocol::Conversation& list;
  std::size_t size() const { return list.size(); }
  const ChatMessage& operator[](std::size_t i) const { return list[i]; }
  void replace(std::size_t i, ChatMessage m) {
    list.edit(i, [&](ChatMessage& e) { e = std::move(m); });
  }
  void set_content(std::size_t i, std::string text) {
    list.edit(i, [&](ChatMessage& e) { e.set_text(std::move(text)); });
  }
  bool over(std::string_view model) const { return tokens_need_compaction(model, message_totals(list).tokens); }
  // Without a mark the answer is 0 and the pass rescans from the start. The loops raise it to at
  // least 1, which keeps the first message out of reach.
  std::size_t resume(protocol::Conversation::Mark* m) const { return m ? list.unchanged_before(*m) : 0; }
  void went(protocol::Conversation::Mark* m, std::size_t upto) const {
    if (m) *m = list.mark_before(upto);
  }
};

// Returns the stage that was enough: 1 for failures, tool results and system messages, 2 for
// assistant reasoning as well, 3 when a summary is still needed. Trims already made stay in place
// whatever is returned.
std::uint8_t staged(ConversationEdits messages, std::string_view model, CompactionMarks* marks = nullptr) {
  const std::size_t len = messages.size();
  // The last 8 messages are spared. With 20 messages, indices 1 to 11 are candidates; with 9 or
  // fewer, end is 1 and neither loop runs.
  const std::size_t end = len >= 10 ? len - 8 : 1;
  Reclaimed reclaimed;
  for (std::size_t i = std::max<std::size_t>(1, messages.resume(marks ? &marks->tools : nullptr)); i < end; ++i) {
    // m and c refer into the message about to change, so the estimate and the excerpt must be
    // taken before the edit.
    const auto& m = messages[i];
    const std::string* c = m.content_text();
    const std::string_view role = m.role_or();
    // Tested before the role, so a failure text in a tool or assistant message is pruned here too,
    // and rebuilt keeps its call ties.
    if (c && c->size() > 300 && is_sandbox_failure_text(*c)) {
      const auto t = estimate_tokens(*c);
      messages.replace(
          i, rebuilt(m, "[Pruned Sandbox Build Error: " + tokens_text(t) + " tokens] " + excerpt(*c, 150) + "…"));
      // The second number is a flat allowance for the replacement text, so the total is
      // approximate: a 500-token failure counts as 460 reclaimed.
      reclaimed.add(t, 40);
    } else if (c && role == "tool") {
      const auto t = estimate_tokens(*c);
      if (t <= 200) continue;
      messages.replace(
          i, trimmed_tool_result(m, "[Trimmed: " + tokens_text(t) + " tokens → 50] " + excerpt(*c, 200) + "…"));
      reclaimed.add(t, 50);
    } else if (c && role == "system" && c->size() >= 301 && c->find(kCheckpointMarker) == std::string::npos) {
      // Checkpoint messages don't reach this branch, since cutting one would lose the summary that
      // stands for the earlier conversation.
      const auto t = estimate_tokens(*c);
      messages.replace(i, ChatMessage::system("[System message trimmed: " + tokens_text(t) + " tokens → 50] " +
                                              excerpt(*c, 200) + "…"));
      reclaimed.add(t, 50);
    }
  }
  // Marked after the edits and only up to end, so a later call can skip this stretch while it is
  // unchanged, and still visits messages that have since left the spared tail.
  messages.went(marks ? &marks->tools : nullptr, end);
  // Both halves are needed for a return of 1. A pass that reclaimed nothing goes on to the next
  // stage even when the conversation fits.
  if (reclaimed.value > 0 && !messages.over(model)) {
    log::error("[VR-Compact] Stage 1 sufficient: reclaimed ~{} tokens", reclaimed.value);
    return 1;
  }
  for (std::size_t i = std::max<std::size_t>(1, messages.resume(marks ? &marks->reasoning : nullptr)); i < end; ++i) {
    const auto& m = messages[i];
    const std::string* c = m.content_text();
    // An assistant message with calls is left whole, because the tool results after it answer
    // those calls.
    if (!c || m.role_or() != "assistant" || m.has_calls()) continue;
    const auto t = estimate_tokens(*c);
    if (t <= 100) continue;
    messages.set_content(i, "[Earlier reasoning trimmed: " + tokens_text(t) + " tokens] " + excerpt(*c, 200) + "…");
    reclaimed.add(t, 50);
  }
  messages.went(marks ? &marks->reasoning : nullptr, end);
  if (reclaimed.value > 0 && !messages.over(model)) {
    log::error("[VR-Compact] Stage 2 sufficient: reclaimed ~{} tokens total", reclaimed.value);
    return 2;
  }
  log::error("[VR-Compact] Stage 1+2 insufficient, Stage 3 (LLM summary) needed");
  return 3;
}

// The lighter pass: sizes are compared in bytes, so no token estimates or model are needed, and
// the result is the approximate number of bytes saved.
std::uint64_t micro(ConversationEdits messages, CompactionMarks* marks = nullptr) {
  const std::size_t len = messages.size();
  // Spares the last 6 messages: with 8, only index 1 is a candidate, and with 7 or fewer there are
  // none.
  const std::size_t end = len >= 8 ? len - 6 : 1;
  Reclaimed saved;
  for (std::size_t i = std::max<std::size_t>(1, messages.resume(marks ? &marks->micro : nullptr)); i < end; ++i) {
    const auto& m = messages[i];
    const std::string* c = m.content_text();
    if (!c) continue;
    const std::string_view role = m.role_or();
    const std::uint64_t bytes = c->size();
    if (bytes > 300 && is_sandbox_failure_text(*c)) {
      messages.replace(i, rebuilt(m, "[Pruned Sandbox Build Error] " + excerpt(*c, 150) + "…"));
      saved.add(bytes, 200);
    } else if (role == "tool" && bytes > 200) {
      messages.replace(i, trimmed_tool_result(m, "[Earlier result trimmed] " + excerpt(*c, 100) + "…"));
      // 140 bytes is the allowance for the header and excerpt, so a 201-byte result counts as 61
      // saved.
      saved.add(bytes, 140);
    } else if (role == "system" && bytes > 300 && c->find(kCheckpointMarker) == std::string::npos) {
      messages.replace(i, ChatMessage::system("[System message trimmed] " + excerpt(*c, 100) + "…"));
      saved.add(bytes, 140);
    } else if (role == "assistant" && !m.has_calls() && bytes > 300) {
      messages.set_content(i, "[Earlier reasoning] " + excerpt(*c, 150) + "…");
      saved.add(bytes, 170);
    }
  }
  messages.went(marks ? &marks->micro : nullptr, end);
  return saved.value;
}

}  // namespace

std::uint8_t staged_compaction(protocol::Conversation& messages, std::string_view model) {
  return staged(ConversationEdits{messages}, model);
}
std::uint64_t micro_compact(protocol::Conversation& messages) { return micro(ConversationEdits{messages}); }
// The marks belong to one conversation and should be passed again with it. Each loop has its own
// mark, because having been through one loop says nothing about the others.
std::uint8_t staged_compaction(protocol::Conversation& messages, std::string_view model, CompactionMarks& marks) {
  return staged(ConversationEdits{messages}, model, &marks);
}
std::uint64_t micro_compact(protocol::Conversation& messages, CompactionMarks& marks) {
  return micro(ConversationEdits{messages}, &marks);
}

namespace {

// Returns the path of the written file, or an empty string when the write failed, which
// session_checkpoint takes as no history to point to.
std::string save_history(const std::string& workspace, const protocol::Conversation& messages, std::int64_t n) {
  const std::string file = "history_" + std::to_string(n) + ".md";
  std::string path = brain_folder(workspace) + "/" + file;
  std::string body = "# Conversation History (Pre-compaction)\n\n";
  std::size_t i = 0;
  for (const auto& each : messages) {
    // Read in its JSON form, one message at a time.
    const json m = each.to_json();
    std::string role(protocol::role_of(m, "?"));
    // Stays in place when content is null or missing, as in an assistant message that holds only
    // calls.
    std::string content = "(no content)";
    if (const std::string* c = string_content(m)) {
      content = *c;
    } else if (m.is_object() && m.contains("content") && m["content"].is_array()) {
      // Text parts are joined by newlines and other parts are skipped, so an array without text
      // leaves an empty body, not the placeholder.
      content.clear();
      bool first = true;
      for (const auto& part : m["content"])
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
          if (!first) content += '\n';
          content += part["text"].get_ref<const std::string&>();
          first = false;
        }
    }
    body += fmt::format("## Message {} [{}]\n{}\n\n---\n\n", i++, role, content);
  }
  if (!write_brain_file(workspace, file, body)) return {};
  return path;
}

}  // namespace

std::string save_precompaction_history(const std::string& workspace, const protocol::Conversation& messages,
                                       std::int64_t n) {
  return save_history(workspace, messages, n);
}

ChatMessage session_checkpoint(const std::string& summary, std::int64_t n, const std::string& history_path) {
  // The closing bracket is added here, after the number. The marker must stay in the text, as both
  // trimming passes search for it to leave checkpoints whole.
  std::string text = std::string(kCheckpointMarker) + " #" + std::to_string(n) + "]\n" + summary;
  // No pointer to a history that was not kept.
  if (!history_path.empty()) text += "\n\n📁 Full history saved to: " + history_path;
  return ChatMessage::system(std::move(text));
}

std::vector<ChatMessage> reinjected_project_context(std::string_view goal, std::string_view task_mode,
                                                    std::string_view project_context, std::string_view roster,
                                                    const ProjectBlocks& blocks) {
  auto user = [](std::string text) { return ChatMessage::user(std::move(text)); };
  std::vector<ChatMessage> out;
  // Added unconditionally, so the result is never empty and the goal comes before the optional
  // blocks.
  out.push_back(user(task_reminder(goal, "") + "\nTask mode: " + std::string(task_mode) + "."));
  if (auto r = utf8::trim(roster); !r.empty())
    out.push_back(user("[TEAM ROSTER REMINDER]\n" + std::string(r) +
                       "\nYou remain the mission driver; specialists only via delegate_to_agent."));
  // Trimming only decides whether there is anything to send. The text itself goes out untrimmed,
  // cut to 12000 so that it can't refill the space just freed.
  if (!utf8::trim(project_context).empty())
    out.push_back(user("[PROJECT CONTEXT — re-injected after compaction]\n" + excerpt(project_context, 12000)));
  for (const std::string* b :
       {&blocks.working_memory, &blocks.artifact_graph, &blocks.evidence_ledger, &blocks.recovery_context})
    if (!b->empty()) out.push_back(user(*b));
  return out;
}

}  // namespace varnel::context

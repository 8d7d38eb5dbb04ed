/*
 * Turns a run of reads outside the active step's declared files into a single warning message for
 * the model. The declared list comes from the loop state's JSON; without a usable list nothing is
 * counted and the state stays untouched. Otherwise the round's paths go into a set kept in the
 * loop state across rounds, and a flag beside it holds back repeats. Progress resets both, so the
 * set and the flag must change together.
 */
#include "agent/scope_drift.hpp"

#include <algorithm>

#include "core/json_lean.hpp"
#include "core/log.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"

namespace varnel::agent {

using protocol::ChatMessage;

namespace {
constexpr std::size_t kOffScopeLimit = 6;
}

std::optional<std::vector<std::string>> declared_step_files(const std::optional<std::string>& files_json) {
  if (!files_json) return std::nullopt;
  auto j = parse_json_lean(*files_json);
  if (j.is_discarded() || !j.is_array() || j.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& f : j) {
    // One entry that is not a string voids the whole list: ["a.cpp", 3] declares nothing, rather
    // than a scope of a.cpp alone.
    if (!f.is_string()) return std::nullopt;
    out.push_back(f.get<std::string>());
  }
  return out;
}

std::string declared_files_text(const std::vector<std::string>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : files[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::optional<protocol::ChatMessage> scope_drift_nudge(LoopState& s, const turn::TurnServices& services,
                                                       const std::vector<std::string>& newly_read, bool progressed) {
  auto declared = declared_step_files(s.active_files_json);
  if (!declared) return std::nullopt;
  // A round with progress counts none of its own reads, and the emptied set then fails the limit
  // test below.
  if (progressed) {
    s.off_scope_reads.clear();
    s.scope_warned = false;
  } else {
    for (const auto& path : newly_read) {
      // A suffix match lets a declared relative path cover a full one: "/w/src/a.cpp" is in scope
      // for "src/a.cpp".
      bool in_scope =
          std::any_of(declared->begin(), declared->end(), [&](const std::string& d) { return path.ends_with(d); });
      if (!in_scope) s.off_scope_reads.insert(path);
    }
  }
  // The size can jump past the limit: five held paths and three new ones give a first warning that
  // says 8. Once warned, the set still grows, but silently.
  if (s.off_scope_reads.size() < kOffScopeLimit || s.scope_warned) return std::nullopt;
  s.scope_warned = true;
  const auto n = std::to_string(s.off_scope_reads.size());
  log::info("[VR-Breadth] ⚠️ {} distinct off-scope files read with no concrete progress", n);
  mission::save_task_message(services, s.task_id, "system",
                             "⚠️ Scope drift: " + n + " off-scope files read — nudging agent to act.");
  return ChatMessage::user("⚠️ SCOPE DRIFT: You've now read " + n +
                           " different files OUTSIDE the current step's declared scope (" +
                           declared_files_text(*declared) +
                           ") without making any concrete change or recording new evidence. Reading more files is "
                           "unlikely to help. Form a concrete hypothesis from what you already know and ACT on it: "
                           "make the edit, run a command, or gather a real fact (inspect_webpage / "
                           "fetch_api_response / logs). If the scope itself is wrong, update the plan instead of "
                           "browsing.");
}

}  // namespace varnel::agent

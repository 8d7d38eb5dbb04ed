#include "protocol/pairing.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "core/json_depth.hpp"
#include "core/json_lean.hpp"

namespace varnel::protocol {

namespace {

// What the pairing reads of a message, each only when it is needed: the check runs
// every round. The role; `odd` when it is of another type, which the check leaves to
// the repair.
std::string_view role_view(const ChatMessage& m, bool& odd) {
  odd = m.in_rest("role");
  return m.role_or();
}
// Adds the ids of a call list kept as it came to `open`; false for a list the check
// leaves to the repair.
bool open_kept_calls(const json& calls, std::vector<std::string_view>& open) {
  if (!calls.is_array() || calls.empty()) return false;
  for (const auto& c : calls) {
    if (!c.is_object()) return false;
    std::string_view id;
    if (auto it = c.find("id"); it != c.end()) {
      if (!it->is_string()) return false;
      id = it->get_ref<const std::string&>();
    }
    if (std::find(open.begin(), open.end(), id) == open.end()) open.push_back(id);
  }
  return true;
}
// The same of the message's calls, null among them; true without any.
bool open_calls(const ChatMessage& m, std::vector<std::string_view>& open) {
  if (const json* odd = m.odd_calls()) return open_kept_calls(*odd, open);
  const auto* calls = m.calls();
  if (!calls) return true;
  if (calls->empty()) return false;
  for (const auto& c : *calls)
    if (std::find(open.begin(), open.end(), c.id) == open.end()) open.push_back(c.id);
  return true;
}

// The ids the repair reads of a call list kept as it came, given to `add`; false for a
// list it drops (not a list, or an empty one).
template <class F>
bool kept_call_ids(const json& calls, F&& add) {
  if (!calls.is_array() || calls.empty()) return false;
  for (const auto& c : calls) {
    // An id of another type (or a call that is no object) answers to none.
    const auto id = c.is_object() ? c.find("id") : c.end();
    add(id != c.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  return true;
}
// The same of an assistant message, which loses a list the repair drops.
template <class F>
void repair_call_ids(ChatMessage& m, F&& add) {
  if (const json* odd = m.odd_calls()) {
    if (!kept_call_ids(*odd, add)) m.drop_calls();
    return;
  }
  const auto* calls = m.calls();
  if (!calls) return;
  if (calls->empty()) return m.drop_calls();
  for (const auto& c : *calls) add(c.id);
}

ChatMessage unexecuted_answer(const std::string& id) {
  return ChatMessage::tool_result(id, "Error: this tool call was not executed.", "tool");
}

// True when the repair would give the list back as it stands, read in place: it runs
// before every call over the conversation, which is nearly always sound. An odd message
// (a role or id that is not text) is left to the repair's own reading. It reads from
// place `from`, before which no call may be left open, and adds to `clean` every place
// before which none is.
bool pairing_sound_from(const Conversation::Messages& list, std::size_t from, std::vector<std::size_t>* clean) {
  std::vector<std::string_view> open;  // ids of the latest assistant turn not answered yet
  for (std::size_t i = from; i < list.size(); ++i) {
    if (clean && open.empty()) clean->push_back(i);
    const auto& m = list[i];
    bool odd = false;
    const std::string_view role = role_view(m, odd);
    if (odd) return false;
    if (role == "tool") {
      auto at = std::find(open.begin(), open.end(), m.call_id_or());
      if (at == open.end()) return false;  // orphan or duplicate answer
      open.erase(at);
      continue;
    }
    if (!open.empty()) return false;  // calls left unanswered
    if (role != "assistant") continue;
    if (!open_calls(m, open)) return false;
  }
  if (clean && open.empty()) clean->push_back(list.size());
  return open.empty();
}

void repair_pairing(Conversation::Messages& messages) {
  Conversation::Messages out;
  std::set<std::string> open;  // ids of the latest assistant turn not answered yet
  std::vector<std::string> open_order;
  std::set<std::string> callable;  // ids the latest assistant turn may still answer
  auto close_open = [&] {
    for (const auto& id : open_order)
      if (open.count(id)) out.push_back(unexecuted_answer(id));
    open.clear();
    open_order.clear();
    callable.clear();
  };
  for (auto& m : messages) {  // moved out one by one: no second copy of the conversation
    const std::string role(m.role_or());
    if (role == "tool") {
      const std::string id(m.call_id_or());
      if (!callable.count(id) || !open.count(id)) continue;  // orphan or duplicate answer
      open.erase(id);
      out.push_back(std::move(m));
      continue;
    }
    close_open();
    if (role == "assistant")
      repair_call_ids(m, [&](std::string id) {
        if (open.insert(id).second) open_order.push_back(id);
        callable.insert(std::move(id));
      });
    out.push_back(std::move(m));
  }
  close_open();
  messages = std::move(out);
}

// Validated without building a tree: the arguments may be megabytes.
bool history_safe(std::string_view text) { return !json_too_deep(text, kJsonDepthLimit) && accept_json_lean(text); }

}  // namespace

void repair_tool_pairing(Conversation& messages, PairingScan& scan) {
  const std::size_t standing = messages.unchanged_before(scan.mark);
  while (!scan.clean.empty() && scan.clean.back() > standing) scan.clean.pop_back();
  std::size_t from = 0;
  if (!scan.clean.empty()) {
    from = scan.clean.back();
    scan.clean.pop_back();  // read again below
  }
  const bool sound = pairing_sound_from(messages.messages(), from, &scan.clean);
  scan.mark = messages.mark();
  if (sound) return;
  scan.clean.clear();
  messages.edit_all([](Conversation::Messages& m) { repair_pairing(m); });
}

void repair_tool_pairing(Conversation& messages) {
  if (pairing_sound_from(messages.messages(), 0, nullptr)) return;
  messages.edit_all([](Conversation::Messages& m) { repair_pairing(m); });
}

void valid_history_arguments(std::vector<ToolCall>& calls) {
  for (auto& c : calls)
    if (!history_safe(c.arguments)) c.arguments = "{}";
}

void valid_history_arguments(ChatMessage& message) {
  if (message.tool_calls) valid_history_arguments(*message.tool_calls);
  if (!message.in_rest("tool_calls")) return;
  json& calls = message.rest["tool_calls"];
  if (!calls.is_array()) return;
  for (auto& c : calls) {
    json* a = wire_arguments(c);
    if (a && a->is_string() && !history_safe(a->get_ref<const std::string&>())) *a = "{}";
  }
}

}  // namespace varnel::protocol

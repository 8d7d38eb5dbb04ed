/*
 * Logs where the list changed and converts it to and from JSON. Each change but an append puts its
 * first touched place in a ring, which unchanged_before reads back.
 */
#include "protocol/conversation.hpp"

namespace varnel::protocol {

void Conversation::changed_from(std::size_t i) {
  ++changes_;
  changed_at_[changes_ % kChangesKept] = i;
}

std::size_t Conversation::unchanged_before(const Mark& m) const {
  if (m.change > changes_ || changes_ - m.change >= kChangesKept) return 0;  // another list's, or too long ago
  std::size_t n = m.size;
  // The lowest place touched since the mark wins: marked at 10 messages, then changed at 7 and at
  // 4, it gives 4.
  for (std::uint64_t c = m.change + 1; c <= changes_; ++c) n = std::min(n, changed_at_[c % kChangesKept]);
  return std::min(n, size());
}

}  // namespace varnel::protocol

namespace varnel::protocol {

Result<Conversation> Conversation::from_json(json list) {
  if (!list.is_array()) return fail("a conversation is a list of messages");
  Messages out;
  out.reserve(list.size());
  for (auto& m : list) {
    auto message = ChatMessage::from_json(std::move(m));
    // Each earlier element added one message, so out.size() is the failing element's place,
    // counted from zero.
    if (!message) return fail("a conversation's message " + std::to_string(out.size()) + " is not an object");
    out.push_back(std::move(*message));
  }
  return Conversation(std::move(out));
}

std::string Conversation::to_text(int indent) const {
  return to_json().dump(indent, ' ', false, json::error_handler_t::replace);
}

json Conversation::to_json() const {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(list_.size());
  for (const auto& m : list_) out.push_back(m.to_json());
  return out;
}

}  // namespace varnel::protocol

// Test set-ups that build and change a conversation through its messages' JSON forms, so
// a case reads as the wire carries it and values no real message has still come along.
#pragma once
#include <cstddef>
#include <utility>

#include "core/json.hpp"
#include "protocol/conversation.hpp"

namespace varnel::testing {

inline protocol::Conversation as_conversation(json list) {
  return protocol::Conversation::from_json(std::move(list)).value();
}
inline protocol::ChatMessage message(json m) { return protocol::ChatMessage::from_json(std::move(m)).value(); }

// Message `i` changed as JSON: `f(json&)`.
template <class F>
void edit_json(protocol::Conversation& c, std::size_t i, F&& f) {
  c.edit(i, [&](protocol::ChatMessage& m) {
    json j = m.to_json();
    f(j);
    m = message(std::move(j));
  });
}
// The whole list changed as JSON: `f(json&)`.
template <class F>
void edit_all_json(protocol::Conversation& c, F&& f) {
  c.edit_all([&](protocol::Conversation::Messages& l) {
    json j = protocol::Conversation(l).to_json();
    f(j);
    l = as_conversation(std::move(j)).messages();
  });
}
template <class P>
std::size_t erase_if_json(protocol::Conversation& c, P&& pred, std::size_t from = 0) {
  return c.erase_if([&](const protocol::ChatMessage& m) { return pred(m.to_json()); }, from);
}

}  // namespace varnel::testing

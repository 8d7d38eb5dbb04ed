/*
 * Hands out the kept facts of a message, or none when it is not the one in the list or is too
 * large. The two larger_than overloads spend one byte budget, passed by reference, and stop at the
 * first text that overruns it. The verdict stays in the message's entry, so later calls skip the
 * measuring.
 */
#include "protocol/kept_messages.hpp"

#include "protocol/chat_message.hpp"

namespace varnel::protocol {

namespace {

// Whether the texts and keys of `j` pass `limit` bytes, stopping as soon as they do.
bool larger_than(const json& j, std::size_t& limit) {
  // Compares before subtracting, since the unsigned limit would wrap below zero; a total of
  // exactly the limit still fits.
  const auto take = [&](std::size_t n) {
    if (n > limit) return true;
    limit -= n;
    return false;
  };
  switch (j.type()) {
    case json::value_t::string:
      return take(j.get_ref<const std::string&>().size());
    case json::value_t::binary:
      return take(j.get_binary().size());
    case json::value_t::array:
      for (const auto& v : j)
        if (larger_than(v, limit)) return true;
      return false;
    case json::value_t::object:
      for (const auto& [k, v] : j.get_ref<const json::object_t&>())
        if (take(k.size()) || larger_than(v, limit)) return true;
      return false;
    default:
      return false;
  }
}

// The same of a message as its wire form holds it, named members with their keys.
bool larger_than(const ChatMessage& m, std::size_t& limit) {
  const auto take = [&](std::size_t n) {
    if (n > limit) return true;
    limit -= n;
    return false;
  };
  if (!m.no_role && take(4 + m.role.size())) return true;
  if (m.text && take(7 + m.text->size())) return true;
  for (const auto& p : m.parts)
    if (take(p.kind == ContentPart::Kind::Text ? 4 + 4 + 4 + p.value.size() : 4 + 9 + 9 + 3 + p.value.size()))
      return true;
  if (m.tool_calls) {
    if (take(10)) return true;
    // 27 is the length of a wire call's keys: id 2, type 4, function 8, name 4 and arguments 9.
    for (const auto& c : *m.tool_calls)
      if (take(27 + c.id.size() + c.type.size() + c.name.size() + c.arguments.size())) return true;
  }
  if (m.tool_call_id && take(12 + m.tool_call_id->size())) return true;
  if (m.name && take(4 + m.name->size())) return true;
  return larger_than(m.rest, limit);
}

}  // namespace

KeptMessages::Facts* KeptMessages::of(std::size_t i, const ChatMessage& m) {
  if (i >= list_->size() || &(*list_)[i] != &m) return nullptr;
  // Growing may move the entries and leave Facts pointers handed out earlier dangling, so a pass
  // sizes the list first.
  if (i >= entries_.size()) entries_.resize(i + 1);
  Entry& e = entries_[i];
  if (!e.sized) {
    std::size_t room = kMaxBytes;
    e.too_large = larger_than(m, room);
    e.sized = true;
  }
  return e.too_large ? nullptr : &e.facts;
}

}  // namespace varnel::protocol

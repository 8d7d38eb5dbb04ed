// A mission run's conversation: its messages, typed, changed only through this owner, and
// rendered as JSON only where they leave it (the request writer, a stored or archived
// copy). It drops what was worked out from a message (its KeptMessages facts) whenever
// the message may change, so a round reuses the facts of every unchanged message without
// reading it again. Owned by one run and used on its thread.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/kept_messages.hpp"

namespace varnel::protocol {

class Conversation {
 public:
  using Messages = std::vector<ChatMessage>;

  Conversation() : kept_(list_) {}
  explicit Conversation(Messages list) : list_(std::move(list)), kept_(list_) {}
  // A copy or a moved conversation works its facts out anew.
  Conversation(const Conversation& o) : list_(o.list_), kept_(list_) {}
  Conversation(Conversation&& o) noexcept : list_(std::move(o.list_)), kept_(list_) { o.forget_all(); }
  Conversation& operator=(const Conversation& o) {
    if (this != &o) assign(o.list_);
    return *this;
  }
  Conversation& operator=(Conversation&& o) noexcept {
    if (this != &o) {
      assign(std::move(o.list_));
      o.forget_all();
    }
    return *this;
  }

  // A single prompt: a system and a user message.
  static Conversation prompt(std::string system, std::string user) {
    return Conversation(Messages{ChatMessage::system(std::move(system)), ChatMessage::user(std::move(user))});
  }

  // The one way in from JSON (a list kept or built as JSON): each element read by
  // ChatMessage::from_json, so it renders back as it came. Refused unless it is a list
  // of objects.
  static Result<Conversation> from_json(json list);
  // The list in its wire form, for a copy that leaves the run (a file, a summary).
  json to_json() const;
  // The same as text indented by `indent` (broken UTF-8 replaced), for an archived copy.
  std::string to_text(int indent) const;

  const Messages& messages() const { return list_; }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const ChatMessage& operator[](std::size_t i) const { return list_[i]; }
  const ChatMessage& back() const { return list_.back(); }
  Messages::const_iterator begin() const { return list_.cbegin(); }
  Messages::const_iterator end() const { return list_.cend(); }

  void push_back(ChatMessage m) {
    kept_.drop(list_.size());
    list_.push_back(std::move(m));
  }
  void assign(Messages list) {
    list_ = std::move(list);
    forget_all();
  }
  // Changes message `i` in place: `f(ChatMessage&)`; its facts go.
  template <class F>
  decltype(auto) edit(std::size_t i, F&& f) {
    Drop d{*this, i};
    return std::forward<F>(f)(list_[i]);
  }
  // Changes the list as a whole (a repair, a compaction): `f(Messages&)`; every fact goes.
  template <class F>
  decltype(auto) edit_all(F&& f) {
    DropAll d{*this};
    return std::forward<F>(f)(list_);
  }
  // Removes the messages `pred(const ChatMessage&)` picks from place `from` on; the others
  // keep their facts.
  template <class P>
  std::size_t erase_if(P&& pred, std::size_t from = 0);

  // The facts of the messages, for the passes that read the list.
  KeptMessages& kept() { return kept_; }

  // A point in the conversation's history, for a pass that carries what it read from one
  // round to the next: unchanged_before(mark) is how many of the messages there were then
  // still stand as they stood (appends change none of them).
  struct Mark {
    std::uint64_t change = 0;
    std::size_t size = 0;
  };
  Mark mark() const { return {changes_, size()}; }
  // A mark of the first `n` messages alone, for a pass that has nothing left to do there.
  Mark mark_before(std::size_t n) const { return {changes_, std::min(n, size())}; }
  std::size_t unchanged_before(const Mark& m) const;

 private:
  struct Drop {
    Conversation& c;
    std::size_t i;
    ~Drop() {
      c.kept_.drop(i);
      c.changed_from(i);
    }
  };
  struct DropAll {
    Conversation& c;
    ~DropAll() { c.forget_all(); }
  };
  // Notes that the messages from place `i` on may have changed.
  void changed_from(std::size_t i);
  void forget_all() {
    kept_.drop_all();
    changed_from(0);
  }

  Messages list_;
  KeptMessages kept_;
  // The first place each of the latest changes other than appends touched, by the
  // change's number (counted from one) modulo their count.
  static constexpr std::size_t kChangesKept = 32;
  std::uint64_t changes_ = 0;
  std::array<std::size_t, kChangesKept> changed_at_{};
};

template <class P>
std::size_t Conversation::erase_if(P&& pred, std::size_t from) {
  auto& items = list_;
  auto& facts = kept_.entries_;
  std::size_t to = std::min(from, items.size()), first_removed = items.size();
  for (std::size_t at = to; at < items.size(); ++at) {
    if (pred(std::as_const(items[at]))) {
      first_removed = std::min(first_removed, at);
      continue;
    }
    if (to != at) {
      items[to] = std::move(items[at]);
      if (at < facts.size())
        facts[to] = std::move(facts[at]);  // to < at: inside too
      else if (to < facts.size())
        facts[to] = {};
    }
    ++to;
  }
  const std::size_t removed = items.size() - to;
  if (removed == 0) return 0;
  items.resize(to);
  if (facts.size() > to) facts.resize(to);
  changed_from(first_removed);
  return removed;
}

}  // namespace varnel::protocol

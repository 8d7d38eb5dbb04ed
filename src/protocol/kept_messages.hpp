// What every round works out afresh from each message of a long conversation (its wire
// text, its size, its token estimate), kept from round to round so a round pays for the
// messages that are new or changed, not for the whole list again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::protocol {

class Conversation;
struct ChatMessage;

// The facts of a Conversation's messages, by place. Only the conversation makes one and
// it drops a place's facts whenever that message may change, so the facts of a message
// are trusted without reading it again. They are handed out only for the message that
// stands at the place in that conversation (asked with another document, even an equal
// one, there are none), and never for a message whose texts pass kMaxBytes: a kept text
// of a file of many megabytes would cost more memory than its rounds save time.
// Used on the conversation owner's thread.
class KeptMessages {
 public:
  struct Facts {
    std::optional<std::string> text;     // the compact text a request body writes
    std::optional<std::uint64_t> chars;  // the size the context measure counts
    std::optional<std::uint64_t> tokens;
    std::optional<bool> parts;  // whether its content is a list of parts
  };
  // Places for a conversation of `n` messages. A pass over the list sizes it first: the
  // facts handed out then stay where they are until the conversation changes.
  void resize(std::size_t n) { entries_.resize(n); }
  // The facts of `m`, when it is the message at place `i` of the conversation: empty until
  // worked out; none for another document or a message too large to keep, which the
  // caller works out each time.
  Facts* of(std::size_t i, const ChatMessage& m);

  static constexpr std::size_t kMaxBytes = 256 * 1024;

 private:
  friend class Conversation;
  explicit KeptMessages(const std::vector<ChatMessage>& list) : list_(&list) {}
  KeptMessages(const KeptMessages&) = delete;
  KeptMessages& operator=(const KeptMessages&) = delete;

  void drop(std::size_t i) {
    if (i < entries_.size()) entries_[i] = {};
  }
  void drop_all() { entries_.clear(); }

  struct Entry {
    bool sized = false;  // whether too_large was worked out
    bool too_large = false;
    Facts facts;
  };
  const std::vector<ChatMessage>* list_;
  std::vector<Entry> entries_;
};

}  // namespace varnel::protocol

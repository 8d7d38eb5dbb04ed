// What every round works out afresh from each message of a long conversation (its wire
// text, its size, its token estimate), kept from round to round so a round pays for the
// messages that are new or changed, not for the whole list again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel {

// True when `a` and `b` are one document as text: the same types, members and items,
// texts byte for byte, and numbers of the same kind with the same bits. json's own ==
// takes 1 for 1.0 and 0.0 for -0.0, whose texts differ.
bool same_document(const json& a, const json& b);

// Each entry keeps a copy of the message it was worked out from and answers only while
// the message at its place is the same document, so a message changed in place (pruned,
// repaired, flattened, compacted) is worked out anew and never answered from before. A
// message whose texts pass kMaxBytes gets no entry: two more copies of a file of many
// megabytes would cost more memory than its rounds save time.
// Owned by one caller (a mission run) and used on its thread.
class KeptMessages {
 public:
  struct Facts {
    std::optional<std::string> text;     // the compact text a request body writes
    std::optional<std::uint64_t> chars;  // the size the context measure counts
    std::optional<std::uint64_t> tokens;
  };
  // Places for a conversation of `n` messages, letting go of any past them. A pass over
  // the list sizes it first: the facts handed out then stay where they are until the
  // next resize, or a place asked for past the end.
  void resize(std::size_t n) { entries_.resize(n); }
  // The facts of `m`, the message at place `i`: empty unless they were worked out from
  // a message that is the same document; none for a message too large to keep, which
  // the caller works out each time.
  Facts* of(std::size_t i, const json& m);

  static constexpr std::size_t kMaxBytes = 256 * 1024;

 private:
  struct Entry {
    json message;
    Facts facts;
  };
  std::vector<Entry> entries_;
};

}  // namespace varnel

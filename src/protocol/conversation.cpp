#include "protocol/conversation.hpp"

namespace varnel::protocol {

void Conversation::changed_from(std::size_t i) {
  ++changes_;
  changed_at_[changes_ % kChangesKept] = i;
}

std::size_t Conversation::unchanged_before(const Mark& m) const {
  if (m.change > changes_ || changes_ - m.change >= kChangesKept) return 0;  // another list's, or too long ago
  std::size_t n = m.size;
  for (std::uint64_t c = m.change + 1; c <= changes_; ++c) n = std::min(n, changed_at_[c % kChangesKept]);
  return std::min(n, size());
}

}  // namespace varnel::protocol

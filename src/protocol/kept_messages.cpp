#include "protocol/kept_messages.hpp"

namespace varnel::protocol {

namespace {

// Whether the texts and keys of `j` pass `limit` bytes, stopping as soon as they do.
bool larger_than(const json& j, std::size_t& limit) {
  const auto take = [&](std::size_t n) {
    if (n > limit) return true;
    limit -= n;
    return false;
  };
  switch (j.type()) {
    case json::value_t::string: return take(j.get_ref<const std::string&>().size());
    case json::value_t::binary: return take(j.get_binary().size());
    case json::value_t::array:
      for (const auto& v : j)
        if (larger_than(v, limit)) return true;
      return false;
    case json::value_t::object:
      for (const auto& [k, v] : j.get_ref<const json::object_t&>())
        if (take(k.size()) || larger_than(v, limit)) return true;
      return false;
    default: return false;
  }
}

}  // namespace

KeptMessages::Facts* KeptMessages::of(std::size_t i, const json& m) {
  if (!list_->is_array() || i >= list_->size() || &(*list_)[i] != &m) return nullptr;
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

/*
 * Compares two documents recursively, types first, and stops at the first difference.
 */
#include "core/same_document.hpp"

#include <bit>
#include <cstdint>

namespace varnel {

bool same_document(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      if (x.size() != y.size()) return false;
      // Walks both objects in step, so the order of members counts wherever the container keeps
      // one; the equal sizes checked above let one end test serve both iterators.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_document(i->second, j->second)) return false;
      return true;
    }
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_document(x[i], y[i])) return false;
      return true;
    }
    case json::value_t::number_float:
      // Comparing bits tells 0.0 from -0.0 and lets a NaN match itself, neither of which == does.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case json::value_t::discarded:
      // A discarded value equals nothing, not even another discarded one.
      return false;
    default:
      return a == b;  // null, booleans, texts, integers, binary: same kind already
  }
}

}  // namespace varnel

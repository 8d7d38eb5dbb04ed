// Small helpers for the store's records: an absent optional is JSON null on the way
// out and SQL NULL when bound.
#pragma once
#include <optional>

#include "core/json.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

template <class T>
Value or_sql_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(Null{});
}

}  // namespace varnel::store

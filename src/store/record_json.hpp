// Small helpers for binding the store's records: an absent optional is SQL NULL.
#pragma once
#include <optional>
#include <string_view>

#include "store/sqlite.hpp"

namespace varnel::store {

template <class T>
Value or_sql_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(Null{});
}

// A text bound in place, not copied into the parameters (a row's texts can be whole
// files); absent is NULL.
inline Value text_or_null(const std::optional<std::string_view>& v) { return v ? Value(TextRef{*v}) : Value(Null{}); }

}  // namespace varnel::store

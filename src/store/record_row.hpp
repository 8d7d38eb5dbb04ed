// Rows of described records (core/fields.hpp): the SELECT column list and the row reader
// come from the record's field list, so a table's columns are named once. A field that
// is not stored (json_only) is left at its default. Header-only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace detail {
template <class M>
Result<M> read_column(const Row& r, int i) {
  if constexpr (std::is_same_v<M, std::string>) return r.text(i);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return r.opt_text(i);
  else if constexpr (std::is_same_v<M, std::int64_t>) return r.i64(i);
  else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) return r.opt_i64(i);
  else if constexpr (std::is_same_v<M, std::int32_t>) return r.i32(i);
  else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) return r.opt_i32(i);
  else if constexpr (std::is_same_v<M, bool>) return r.boolean(i);
  else if constexpr (std::is_same_v<M, std::optional<bool>>) return r.opt_bool(i);
  else if constexpr (std::is_same_v<M, double>) return r.f64(i);
  else if constexpr (std::is_same_v<M, std::optional<double>>) return r.opt_f64(i);
  else static_assert(sizeof(M) == 0, "no column reader for this member type");
}
}  // namespace detail

// "id, task_id, description" — the stored fields' columns in field order.
template <fields::Described T>
const std::string& column_list() {
  static const std::string list = [] {
    std::string s;
    fields::for_each_field<T>([&](const auto& f) {
      if (!f.in_row()) return;
      if (!s.empty()) s += ", ";
      s += f.column();
    });
    return s;
  }();
  return list;
}

// Reads the stored fields from columns first, first + 1, … in field order.
template <fields::Described T>
Result<T> read_row(const Row& r, int first = 0) {
  T out{};
  int i = first;
  std::optional<std::string> err;
  fields::for_each_field<T>([&](const auto& f) {
    if (err || !f.in_row()) return;
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto v = detail::read_column<M>(r, i++);
    if (!v) {
      err = std::move(v.error());
      return;
    }
    out.*(f.member) = std::move(*v);
  });
  if (err) return fail(std::move(*err));
  return out;
}

}  // namespace varnel::store

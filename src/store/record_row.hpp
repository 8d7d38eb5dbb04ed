// Rows of described records (core/fields.hpp): the SELECT column list, the row reader and
// the INSERT and UPDATE texts with their values come from the record's field list, so a
// table's columns are named once. A field that
// is not stored (json_only) is left at its default; a field with a converter that has
// from_row reads its column through it. Header-only.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace detail {
template <class M>
Result<M> read_column(const Row& r, int i) {
  if constexpr (std::is_same_v<M, std::string>)
    return r.text(i);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>)
    return r.opt_text(i);
  else if constexpr (std::is_same_v<M, std::optional<std::string_view>>)
    return r.opt_text_view(i);
  else if constexpr (std::is_same_v<M, std::string_view>) {
    // A text viewed in the row, refused as text() refuses it (NULL, another type).
    auto v = r.opt_text_view(i);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(std::move(r.text(i).error()));
    return **v;
  } else if constexpr (std::is_same_v<M, std::int64_t>)
    return r.i64(i);
  else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>)
    return r.opt_i64(i);
  else if constexpr (std::is_same_v<M, std::int32_t>)
    return r.i32(i);
  else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>)
    return r.opt_i32(i);
  else if constexpr (std::is_same_v<M, bool>)
    return r.boolean(i);
  else if constexpr (std::is_same_v<M, std::optional<bool>>)
    return r.opt_bool(i);
  else if constexpr (std::is_same_v<M, double>)
    return r.f64(i);
  else if constexpr (std::is_same_v<M, std::optional<double>>)
    return r.opt_f64(i);
  else
    static_assert(sizeof(M) == 0, "no column reader for this member type");
}
}  // namespace detail

// Converters (fields::Field::with<C>()) for columns whose stored type is not the member's.
// A converter gives `from_row(row, i)`, or `read<M>(row, i)` when it serves several types.

// An INTEGER id carried as its decimal text (a std::string or optional member).
struct IdAsText {
  static Result<std::string> from_row(const Row& r, int i) {
    auto v = r.i64(i);
    if (!v) return fail(std::move(v.error()));
    return std::to_string(*v);
  }
};

// A column read with a fallback: any failure of its read (NULL, wrong type) gives D.
// A lenient column: a value of another type reads as absent (as "" for a required text).
struct Lenient {
  template <class M>
  static Result<M> read(const Row& r, int i) {
    if constexpr (std::is_same_v<M, std::string>) {
      auto v = r.opt_text(i);
      return v && *v ? std::move(**v) : std::string();
    } else {
      auto v = detail::read_column<M>(r, i);
      return v ? std::move(*v) : M{};
    }
  }
};

// A flag column that holds 1 when set: any other value, NULL or a text reads as false.
struct OneIsTrue {
  static Result<bool> from_row(const Row& r, int i) { return r.i64(i).value_or(0) == 1; }
};

// A text literal as a template argument: NullAs<"chat">.
template <std::size_t N>
struct Literal {
  char text[N];
  constexpr Literal(const char (&v)[N]) {  // NOLINT: implicit, so a literal converts
    for (std::size_t i = 0; i < N; ++i) text[i] = v[i];
  }
  std::string str() const { return std::string(text, N - 1); }
};

// A text column whose NULL reads as D (a value of another type is still an error).
template <Literal D>
struct NullAs {
  static Result<std::string> from_row(const Row& r, int i) {
    auto v = r.opt_text(i);
    if (!v) return fail(std::move(v.error()));
    return *v ? std::move(**v) : D.str();
  }
};

template <auto D>
struct OrDefault {
  static Result<decltype(D)> from_row(const Row& r, int i) {
    auto v = detail::read_column<decltype(D)>(r, i);
    return v ? std::move(*v) : D;
  }
};

// A text written in place from the caller's memory, not copied into the values (a row's
// texts can be whole files); an absent one is NULL.
struct Borrowed {
  static Value to_row(std::string_view v) { return Value(TextRef{v}); }
  static Value to_row(const std::optional<std::string_view>& v) { return v ? Value(TextRef{*v}) : Value(Null{}); }
};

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

// Reads the stored fields from columns first, first + 1, … in field order. Fields that
// are not stored are skipped at compile time, so their types need no column reader.
template <fields::Described T>
Result<T> read_row(const Row& r, int first = 0) {
  T out{};
  int i = first;
  std::optional<std::string> err;
  auto step = [&]<std::size_t I>() {
    constexpr auto f = std::get<I>(fields::description<T>().fields);
    if constexpr (f.in_row()) {
      if (err) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      using C = typename std::remove_cvref_t<decltype(f)>::Converter;
      auto v = [&] {
        if constexpr (requires { C::from_row(r, i); })
          return C::from_row(r, i);
        else if constexpr (requires { C::template read<M>(r, i); })
          return C::template read<M>(r, i);
        else
          return detail::read_column<M>(r, i);
      }();
      ++i;
      if (!v) {
        err = std::move(v.error());
        return;
      }
      out.*(f.member) = std::move(*v);
    }
  };
  constexpr std::size_t n = std::tuple_size_v<decltype(fields::description<T>().fields)>;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (step.template operator()<I>(), ...); }
  (std::make_index_sequence<n>{});
  if (err) return fail(std::move(*err));
  return out;
}

// A row no record describes: a tuple (pair, array) of its columns in order, or one
// column's value.
template <class T>
requires(!fields::Described<T>) Result<T> read_row(const Row& r, int first = 0) {
  if constexpr (requires { std::tuple_size<T>::value; }) {
    T out{};
    std::optional<std::string> err;
    auto step = [&]<std::size_t I>() {
      if (err) return;
      auto v = detail::read_column<std::tuple_element_t<I, T>>(r, first + static_cast<int>(I));
      if (!v)
        err = std::move(v.error());
      else
        std::get<I>(out) = std::move(*v);
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (step.template operator()<I>(), ...); }
    (std::make_index_sequence<std::tuple_size_v<T>>{});
    if (err) return fail(std::move(*err));
    return out;
  } else {
    return detail::read_column<T>(r, first);
  }
}

// read_row<T> from column 0, as a row mapping for query_one/query_list: row_as<TaskRecord>,
// row_as<std::int64_t> for a count.
template <class T>
inline constexpr auto row_as = [](const Row& r) { return read_row<T>(r); };

// Writing a record from the same list: the stored fields' values in field order, the
// placeholders, and INSERT and UPDATE texts built once per record. A converter with
// `to_row(const M&)` gives the stored value of its member.
namespace detail {
template <class M>
Value write_column(const M& m) {
  if constexpr (fields::is_optional_v<M>)
    return m ? write_column(*m) : Value(Null{});
  else if constexpr (std::is_same_v<M, std::string>)
    return Value(m);
  else if constexpr (std::is_same_v<M, bool>)
    return Value(std::int64_t{m ? 1 : 0});
  else if constexpr (std::is_integral_v<M>)
    return Value(static_cast<std::int64_t>(m));
  else if constexpr (std::is_floating_point_v<M>)
    return Value(static_cast<double>(m));
  else
    static_assert(sizeof(M) == 0, "no column writer for this member type");
}

// The stored fields whose column is in `only` (all when empty), in field order.
template <fields::Described T, class Fn>
void for_each_stored(std::initializer_list<std::string_view> only, Fn&& fn) {
  fields::for_each_field<T>([&](const auto& f) {
    if (!f.in_row()) return;
    if (only.size() != 0 && std::find(only.begin(), only.end(), f.column()) == only.end()) return;
    fn(f);
  });
}
}  // namespace detail

// The values of `r`'s stored fields (those of `only`, when given) in field order.
template <fields::Described T>
Params row_values(const T& r, std::initializer_list<std::string_view> only = {}) {
  Params out;
  detail::for_each_stored<T>(only, [&](const auto& f) {
    using C = typename std::remove_cvref_t<decltype(f)>::Converter;
    if constexpr (requires { C::to_row(r.*(f.member)); })
      out.push_back(C::to_row(r.*(f.member)));
    else
      out.push_back(detail::write_column(r.*(f.member)));
  });
  return out;
}

// "INSERT INTO table (a, b) VALUES (?1, ?2)" over the stored fields (those of `only`,
// when given: a column the database fills is left out).
template <fields::Described T>
std::string insert_sql(std::string_view table, std::initializer_list<std::string_view> only = {}) {
  std::string values;
  int n = 0;
  detail::for_each_stored<T>(only, [&](const auto&) {
    ++n;
    values += (n > 1 ? ", ?" : "?") + std::to_string(n);
  });
  std::string columns;
  detail::for_each_stored<T>(only, [&](const auto& f) { (columns += columns.empty() ? "" : ", ") += f.column(); });
  return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ")";
}

// "UPDATE table SET a=?1, b=?2 WHERE key=?3" over the columns of `only` (in field order);
// the key's value is bound after them.
template <fields::Described T>
std::string update_sql(std::string_view table, std::initializer_list<std::string_view> only, std::string_view key) {
  std::string sets;
  int n = 0;
  detail::for_each_stored<T>(only, [&](const auto& f) {
    if (n++) sets += ", ";
    ((sets += f.column()) += "=?") += std::to_string(n);
  });
  return "UPDATE " + std::string(table) + " SET " + sets + " WHERE " + std::string(key) + "=?" + std::to_string(n + 1);
}

}  // namespace varnel::store

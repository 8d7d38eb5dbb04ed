// Record descriptions: a record lists its fields once, in their documented order, in a
// `describe` function declared beside the struct (found by argument-dependent lookup):
//
//   constexpr auto describe(const TaskStepRecord*) {
//     using T = TaskStepRecord;
//     return fields::record("TaskStepRecord", fields::field("id", &T::id), ...);
//   }
//
// Its JSON form (keys in field order, null for an absent optional) and JSON decoding come
// from nlohmann's serializer below; the IPC decoding (ipc/call.hpp) and, in the store, the
// row reader and column list (store/record_row.hpp) read the same list. Header-only.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.hpp"

namespace varnel::fields {

// Where a field appears: some members are shown but not stored, or stored but not shown.
enum Where : unsigned { kJson = 1u, kRow = 2u, kBoth = 3u };

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view name;            // the JSON key
  M T::*member;
  std::string_view column_name{};   // the SQL column where it differs from the key
  unsigned where = kBoth;

  constexpr std::string_view column() const { return column_name.empty() ? name : column_name; }
  constexpr bool in_json() const { return (where & kJson) != 0; }
  constexpr bool in_row() const { return (where & kRow) != 0; }
  constexpr Field as_column(std::string_view c) const { Field f = *this; f.column_name = c; return f; }
  constexpr Field json_only() const { Field f = *this; f.where = kJson; return f; }
  constexpr Field row_only() const { Field f = *this; f.where = kRow; return f; }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class... F>
struct Record {
  std::string_view name;  // as decoding errors name it ("struct Message")
  std::tuple<F...> fields;
};

template <class... F>
constexpr Record<F...> record(std::string_view name, F... f) {
  return {name, std::tuple<F...>(f...)};
}

template <class T>
concept Described = requires(const T* p) { describe(p); };

template <Described T>
constexpr auto description() {
  return describe(static_cast<const T*>(nullptr));
}

template <Described T>
constexpr std::string_view record_name() {
  return description<T>().name;
}

// Calls fn(field) for each field in order.
template <Described T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  constexpr auto d = description<T>();
  std::apply([&](const auto&... f) { (fn(f), ...); }, d.fields);
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class J, Described T>
void write_json(J& j, const T& v) {
  j = J::object();
  for_each_field<T>([&](const auto& f) {
    if (!f.in_json()) return;
    const auto& m = v.*(f.member);
    if constexpr (is_optional_v<std::remove_cvref_t<decltype(m)>>) {
      if (m) {
        j[std::string(f.name)] = *m;
      } else {
        j[std::string(f.name)] = nullptr;
      }
    } else {
      j[std::string(f.name)] = m;
    }
  });
}

// A missing or null optional member is nullopt; a missing required one throws as
// `at` does. For IPC arguments use ipc's decode_value, which gives the bridge's texts.
template <class J, Described T>
void read_json(const J& j, T& v) {
  for_each_field<T>([&](const auto& f) {
    if (!f.in_json()) return;
    auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (is_optional_v<M>) {
      auto it = j.find(f.name);
      if (it == j.end() || it->is_null()) {
        m.reset();
      } else {
        m = it->template get<typename M::value_type>();
      }
    } else {
      j.at(std::string(f.name)).get_to(m);
    }
  });
}

}  // namespace varnel::fields

NLOHMANN_JSON_NAMESPACE_BEGIN
template <class T>
struct adl_serializer<T, std::enable_if_t<::varnel::fields::Described<T>>> {
  template <class J>
  static void to_json(J& j, const T& v) {
    ::varnel::fields::write_json(j, v);
  }
  template <class J>
  static void from_json(const J& j, T& v) {
    ::varnel::fields::read_json(j, v);
  }
};
NLOHMANN_JSON_NAMESPACE_END

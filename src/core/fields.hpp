// Record descriptions: a record lists its fields once, in their documented order, in a
// `describe` function declared beside the struct (found by argument-dependent lookup):
//
//   VARNEL_RECORD(TaskStepRecord, field("id", &T::id), ...)
//
// (a record whose list is built from shared runs of fields writes the function out with
// `record_of`).
//
// Its JSON form (keys in field order, null for an absent optional) and JSON decoding come
// from nlohmann's serializer below; the IPC decoding (ipc/call.hpp) and, in the store, the
// row reader and column list (store/record_row.hpp) read the same list. Header-only.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.hpp"

namespace varnel::fields {

// Where a field appears: some members are shown but not stored, or stored but not shown.
// kOmitAbsent: an absent optional leaves its key out instead of showing null.
enum Where : unsigned { kJson = 1u, kRow = 2u, kBoth = 3u, kOmitAbsent = 4u };

// A field's converter, for a member whose shown or stored form is not the member's own.
// It may define any of
//   static ojson to_json(const M&);                  the shown value
//   static Result<M> from_row(const Row&, int i);    the stored value (store/record_row.hpp),
//   or template <class M> read(const Row&, int i)    for one that serves several types,
// and the plain form is used for what it leaves out. `Plain` defines none; store
// converters (IdAsText, Lenient, NullAs, OrDefault) are in store/record_row.hpp.
struct Plain {};

// A double shown as null when it is not finite (JSON has no NaN or infinity).
struct FiniteOrNull {
  static ojson to_json(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }
};

template <class T, class M, class C = Plain>
struct Field {
  using Record = T;
  using Member = M;
  using Converter = C;
  std::string_view name;  // the JSON key
  M T::*member;
  std::string_view column_name{};  // the SQL column where it differs from the key
  unsigned where = kBoth;

  constexpr std::string_view column() const { return column_name.empty() ? name : column_name; }
  constexpr bool in_json() const { return (where & kJson) != 0; }
  constexpr bool in_row() const { return (where & kRow) != 0; }
  constexpr bool omit_absent() const { return (where & kOmitAbsent) != 0; }
  constexpr Field as_column(std::string_view c) const {
    Field f = *this;
    f.column_name = c;
    return f;
  }
  constexpr Field json_only() const {
    Field f = *this;
    f.where = kJson | (where & kOmitAbsent);
    return f;
  }
  constexpr Field row_only() const {
    Field f = *this;
    f.where = kRow;
    return f;
  }
  constexpr Field omit_when_absent() const {
    Field f = *this;
    f.where |= kOmitAbsent;
    return f;
  }
  template <class C2>
  constexpr Field<T, M, C2> with() const {
    return {name, member, column_name, where};
  }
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

// The same from a tuple of fields, so records that share a run of fields can list it once.
template <class... F>
constexpr Record<F...> record_of(std::string_view name, std::tuple<F...> f) {
  return {name, f};
}

// The describe function of a record named as its type, `T` standing for the type in the list.
#define VARNEL_RECORD(Type, ...)                         \
  constexpr auto describe(const Type*) {                 \
    using T = Type;                                      \
    using ::varnel::fields::field;                       \
    return ::varnel::fields::record(#Type, __VA_ARGS__); \
  }

template <class T>
concept Described = requires(const T* p) {
  describe(p);
};

// A record its senders may also write as an array of its JSON fields in order; set
// beside the record's description for the records that take that form.
template <class T>
inline constexpr bool kSequenceForm = false;

template <Described T>
constexpr auto description() {
  return describe(static_cast<const T*>(nullptr));
}

template <Described T>
constexpr std::string_view record_name() {
  return description<T>().name;
}

// `{"key":` for a record's first field and `,"key":` for the others, for a writer that
// builds a record's JSON text itself: its keys still come from the list.
template <Described T, std::size_t I>
struct KeyText {
  static constexpr std::string_view name = std::get<I>(description<T>().fields).name;
  static_assert(name.find_first_of("\"\\") == std::string_view::npos, "a key is written unescaped");
  static constexpr auto chars = [] {
    std::array<char, name.size() + 4> a{};
    a[0] = I == 0 ? '{' : ',';
    a[1] = '"';
    for (std::size_t i = 0; i < name.size(); ++i) a[i + 2] = name[i];
    a[name.size() + 2] = '"';
    a[name.size() + 3] = ':';
    return a;
  }();
};

template <class T, class M>
std::type_identity<T> record_of_member(M T::*);

// The place of a member's field in its record's list.
template <auto Member>
constexpr std::size_t field_index() {
  using T = typename decltype(record_of_member(Member))::type;
  constexpr auto d = description<T>();
  std::size_t found = std::tuple_size_v<decltype(d.fields)>, i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::is_same_v<decltype(f.member), decltype(Member)>) {
                if (f.member == Member) found = i;
              }
              ++i;
            }(),
            ...);
      },
      d.fields);
  return found;
}

// key_text<&Record::member>.
template <auto Member>
inline constexpr std::string_view key_text = [] {
  using T = typename decltype(record_of_member(Member))::type;
  using K = KeyText<T, field_index<Member>()>;
  return std::string_view{K::chars.data(), K::chars.size()};
}();

// Calls fn(field) for each field in order.
template <Described T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  constexpr auto d = description<T>();
  // A record without fields has nothing to visit; GCC takes its empty list for one unset.
  using Fields = std::remove_cvref_t<decltype(d.fields)>;
  if constexpr (std::tuple_size_v<Fields> != 0) std::apply([&](const auto&... f) { (fn(f), ...); }, d.fields);
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// An optional is its value or null; an optional of an optional (a key that is sometimes
// left out and sometimes null, with omit_when_absent) is null when the inner one is absent.
template <class J, class M>
void put_value(J& slot, const M& m) {
  if constexpr (is_optional_v<M>) {
    if (m) {
      put_value(slot, *m);
    } else {
      slot = nullptr;
    }
  } else {
    slot = m;
  }
}

template <class J, class M>
void get_value(const J& j, M& m) {
  if constexpr (is_optional_v<M>) {
    if (j.is_null()) {
      m.reset();
    } else {
      get_value(j, m.emplace());
    }
  } else {
    j.get_to(m);
  }
}

template <class J, Described T>
void write_json(J& j, const T& v) {
  j = J::object();
  for_each_field<T>([&](const auto& f) {
    if (!f.in_json()) return;
    const auto& m = v.*(f.member);
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (requires { F::Converter::to_json(m); }) {
      j[std::string(f.name)] = F::Converter::to_json(m);
    } else {
      if constexpr (is_optional_v<std::remove_cvref_t<decltype(m)>>) {
        if (!m && f.omit_absent()) return;
      }
      put_value(j[std::string(f.name)], m);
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
      if (it == j.end()) {
        m.reset();
      } else if (it->is_null()) {
        // A null key of a left-out-or-null member is present: its outer optional holds null.
        if constexpr (is_optional_v<typename M::value_type>) {
          m.emplace();
        } else {
          m.reset();
        }
      } else {
        get_value(*it, m);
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

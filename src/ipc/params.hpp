// Parameters records that many commands share, under their IPC keys.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/fields.hpp"

// Their own namespace keeps the ipc namespace's describe (of a JSON value) out of their
// lookup.
namespace varnel::ipc::common {

// The parameters of a command that takes none: nothing is read.
struct NoParams {};
constexpr auto describe(const NoParams*) { return fields::record("NoParams"); }

// A key as a template argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The parameters of a command that takes one value, under its key: `One<"taskId">`.
template <Key K, class T = std::string>
struct One {
  T value{};
};
template <Key K, class T>
constexpr auto describe(const One<K, T>*) {
  return fields::record("One", fields::field(K.view(), &One<K, T>::value));
}

// The parameters of a command that takes two values, read in this order, each under its
// key: `Two<"taskId", std::string, "content", std::string>`. A body names them as it
// unpacks them (`auto [task_id, content] = c.params<...>()`) or takes them in order.
template <Key K1, class T1, Key K2, class T2>
struct Two {
  T1 first{};
  T2 second{};
};
template <Key K1, class T1, Key K2, class T2>
constexpr auto describe(const Two<K1, T1, K2, T2>*) {
  using P = Two<K1, T1, K2, T2>;
  return fields::record("Two", fields::field(K1.view(), &P::first), fields::field(K2.view(), &P::second));
}

using PathParams = One<"path">;

// respond_permission's, for whichever folder registers the command.
struct PermissionAnswerParams {
  std::string request_id;
  bool approved = false;
  std::optional<bool> for_session;
  std::optional<std::string> task_id;
};
VARNEL_RECORD(PermissionAnswerParams, field("requestId", &T::request_id), field("approved", &T::approved),
              field("forSession", &T::for_session), field("taskId", &T::task_id))

}  // namespace varnel::ipc::common

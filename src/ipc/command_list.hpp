// A folder's commands as a table: each row names a command and its body, and the table
// says where the bodies run, so a commands file lists what it answers instead of spelling
// out a registration per command. Bodies over a parameters record decode it first
// (Call::params), so the argument texts stay the dispatcher's; bodies that only pass a
// record's fields to a function over a managed object take that function itself.
#pragma once
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/fields.hpp"
#include "ipc/call.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"

namespace varnel::ipc {

// Where a table's bodies run: Dispatcher::sync, sync_off_main, sync_blocking, async.
enum class Runs { Main, OffMain, Blocking, Task };

struct Command {
  std::string_view name;
  Handler body;
};

// A name given twice throws as Dispatcher::add does.
void add_commands(Dispatcher& d, Runs runs, std::initializer_list<Command> table);
// A folder whose commands live in several files registers each file's in turn.
void add_each(Dispatcher& d, std::initializer_list<void (*)(Dispatcher&)> registrations);

using common::NoParams;

// A result the body made itself is the reply as it stands; a Result<T> is made one by reply.
template <class R>
Result<ojson> as_reply(R&& r) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<ojson>>) {
    return std::forward<R>(r);
  } else if constexpr (std::is_void_v<Value>) {
    return reply(std::forward<R>(r));
  } else {
    // Read in place: a copy into reply's parameter is one GCC's optimiser takes for unset.
    if (!r) return std::unexpected(std::forward<R>(r).error());
    return ojson(*std::forward<R>(r));
  }
}

// body(call, params) with the command's record decoded before the body runs.
template <fields::Described P, class F>
Handler with_params(F body) {
  return [body = std::move(body)](Call& c) -> Result<ojson> {
    auto p = c.params<P>();
    return as_reply(body(c, p));
  };
}

// fn(the record's fields in their order).
template <fields::Described P, class F>
decltype(auto) with_fields(const P& p, F&& fn) {
  return std::apply([&](const auto&... f) -> decltype(auto) { return fn(p.*(f.member)...); },
                    fields::description<P>().fields);
}

// fn(state, the record's fields in their order): for a body that is one call of a function
// over a managed object (the store's DbState) whose arguments are the record's fields.
template <class S, fields::Described P = NoParams, class F>
Handler with_state(F fn) {
  return [fn](Call& c) -> Result<ojson> {
    auto p = c.params<P>();
    return as_reply(with_fields(p, [&](const auto&... v) { return fn(c.state<S>(), v...); }));
  };
}

}  // namespace varnel::ipc

// Runs a short sequence of statements on a locked connection as one unit: all of it
// takes effect or none. A savepoint, so it nests inside a caller's own transaction.
// The caller holds the connection (the DbState guard) for the whole call.
#pragma once
#include <utility>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

// `body(conn)` returns Status or Result<T>; an error (or an exception) rolls back and
// the error is returned unchanged.
template <class F>
auto in_transaction(Connection& conn, F&& body) -> decltype(body(conn)) {
  VR_CHECK(conn.execute_batch("SAVEPOINT vr_unit"));
  struct Undo {
    Connection& c;
    bool armed = true;
    ~Undo() {
      if (armed) (void)c.execute_batch("ROLLBACK TO vr_unit; RELEASE vr_unit");
    }
  } undo{conn};
  auto r = std::forward<F>(body)(conn);
  if (!r) return r;
  auto done = conn.execute_batch("RELEASE vr_unit");
  if (!done) return std::unexpected(std::move(done.error()));
  undo.armed = false;
  return r;
}

}  // namespace varnel::store

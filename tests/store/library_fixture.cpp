/*
 * Builds the tests' shared state from the store's real start-up, throwing before any test body
 * runs if that fails.
 */
#include "library_fixture.hpp"

#include "store/database.hpp"

namespace varnel::testing {

LibraryTest::LibraryTest() {
  auto conn = store::init_database(data.path());
  if (!conn) throw std::runtime_error(conn.error());
  db = std::make_shared<store::DbState>(std::move(*conn));
  registry->put(db);
}

}  // namespace varnel::testing

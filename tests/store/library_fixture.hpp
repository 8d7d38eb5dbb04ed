// The store fixture on a chats.db made by the real start-up (schema, migrations, seed
// rows) instead of a hand-written schema; the dispatcher and helpers are the fixture's.
#pragma once
#include "store_fixture.hpp"

namespace varnel::testing {

class LibraryTest : public StoreTest {
 public:
  LibraryTest();

  TempDir data;
};

}  // namespace varnel::testing

#include "library_fixture.hpp"

#include "store/commands.hpp"
#include "store/database.hpp"

namespace varnel::testing {

LibraryTest::LibraryTest() {
  auto conn = store::init_database(home.data_dir());
  if (!conn) throw std::runtime_error(conn.error());
  db = std::make_shared<store::DbState>(std::move(*conn));
  registry->put(db);
  store::register_commands(dispatcher);
}

void LibraryTest::exec(const std::string& sql) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto r = g->conn().execute_batch(sql);
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

std::int64_t LibraryTest::count(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.i64(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : -1;
}

std::string LibraryTest::text(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : "<error>";
}

}  // namespace varnel::testing

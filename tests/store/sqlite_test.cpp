#include <gtest/gtest.h>

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

using namespace varnel::store;

TEST(Sqlite, ExecuteRefusesRows) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->execute("SELECT 1").error(), "Execute returned results - did you mean to call query?");
}

TEST(Sqlite, ExecuteCountsOnlyItsOwnChanges) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (x)"));
  EXPECT_EQ(c->execute("INSERT INTO t VALUES (1), (2), (3)").value(), 3);
  // Neither a schema statement nor an update that matches nothing reports the insert's 3.
  EXPECT_EQ(c->execute("CREATE TABLE u (y)").value(), 0);
  EXPECT_EQ(c->execute("UPDATE t SET x = 0 WHERE x > 10").value(), 0);
  EXPECT_EQ(c->execute("UPDATE t SET x = 0 WHERE x > 1").value(), 2);
}

// A borrowed text is stored as the same text an owned one is, an empty one as '' (not
// NULL); a statement bound for a later step copies it.
TEST(Sqlite, BorrowedTextsAreStoredAsTexts) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (k, v)"));
  const std::string long_text(100000, 'x');
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, ?1)", {TextRef{long_text}}));
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (2, ?1)", {TextRef{std::string_view()}}));
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (3, ?1)", {TextRef{"caf\xC3\xA9"}}));
  auto rows = c->query_list("SELECT typeof(v), v FROM t ORDER BY k", {}, [](const Row& r) -> varnel::Result<std::string> {
    auto t = r.text(0);
    auto v = r.text(1);
    if (!t || !v) return varnel::fail(std::string("unreadable"));
    return *t + ":" + std::to_string(v->size());
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"text:100000", "text:0", "text:5"}));
  {
    std::string gone = "copied";
    auto st = c->prepare("SELECT ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind({TextRef{gone}}));
    gone.assign("XXXXXX");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->row().text(0).value(), "copied");
  }
  auto same = c->query_one("SELECT count(*) FROM t WHERE v = ?1", {TextRef{long_text}},
                           [](const Row& r) { return r.i64(0); });
  EXPECT_EQ(same.value(), 1);
}

namespace sqlite_fields {
struct Item {
  std::int64_t id = 0;
  std::string label;
  std::optional<double> score;
  bool shown_only = false;
};
constexpr auto describe(const Item*) {
  using T = Item;
  return varnel::fields::record("Item", varnel::fields::field("id", &T::id),
                                varnel::fields::field("label", &T::label).as_column("name"),
                                varnel::fields::field("score", &T::score),
                                varnel::fields::field("shown_only", &T::shown_only).json_only());
}
}  // namespace sqlite_fields

// The column list and the row reader come from one field list: renamed columns are
// selected by their column name, fields that are not stored are skipped.
TEST(Sqlite, DescribedRowsReadTheirColumns) {
  using sqlite_fields::Item;
  EXPECT_EQ(column_list<Item>(), "id, name, score");
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (id INTEGER, name TEXT, score REAL)"));
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1, 'a', 0.5), (2, 'b', NULL)"));
  auto rows = c->query_list("SELECT " + column_list<Item>() + " FROM t ORDER BY id", {},
                            [](const Row& r) { return read_row<Item>(r); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].label, "a");
  EXPECT_EQ((*rows)[0].score, 0.5);
  EXPECT_FALSE((*rows)[1].score);
  // A mistyped column is the reader's own error, not a default value.
  auto bad = c->query_one("SELECT name, name, score FROM t", {}, [](const Row& r) { return read_row<Item>(r); });
  EXPECT_FALSE(bad);
}

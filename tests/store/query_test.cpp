/*
 * Checks the typed query helpers on one small in-memory table whose rows cover the storage classes
 * and the edge values. Single-row reads are run from tables of cases: each prepares a statement,
 * calls a helper and renders the outcome to text through show, so values and errors are compared
 * alike. The later tests cover parameter counts and binding, reuse of a statement, cursors, and
 * the forms that take a connection and SQL text. The rules that recur are that a missing row is an
 * error, that a type is not silently converted, and that a statement can be run again after any
 * outcome.
 */
#include <gtest/gtest.h>

#include <functional>

#include "store/query.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

struct QueryFixture : ::testing::Test {
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    conn = std::move(*c);
    // The value column has no declared type, so SQLite keeps what is inserted as it is: '5' stays
    // text and 3000000000 an integer. The rows 'f' and 'g' are the two ends of the 32-bit range
    // and 'e' lies beyond it. X'C328' is cast to text but is not UTF-8: C3 opens a two-byte
    // sequence and 28 cannot continue it.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE kv (key TEXT, value, n INTEGER);"
        "INSERT INTO kv VALUES ('a', 'one', 1), ('b', NULL, 2), ('c', 2.5, 3), ('d', '5', 4),"
        " ('e', 3000000000, 5), ('f', 2147483647, 6), ('g', -2147483648, 7), ('h', CAST(X'C328' AS TEXT), 8),"
        " ('r1', 'true', 9), ('r2', 'True', 10), ('r3', '1', 11), ('r4', 'yes', 12), ('r5', '', 13),"
        " ('z', 0, 14), ('blob', X'00FF', 15);"));
  }
  Statement prep(std::string_view sql) {
    auto s = conn.prepare(sql);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  // Statements are locals of the tests and the connection is a member, so they are gone before it
  // closes.
  Connection conn;
};

// Every outcome renders to one line, so a table of cases compares texts.
template <class T>
std::string show(const Result<T>& r) {
  // The error comes first, because reading the value of a failed result is not allowed.
  if (!r) return "error: " + r.error();
  // The branches must be if constexpr: the double dereference for optionals would not compile for
  // a plain integer. "absent" stands for a NULL that was read well, which keeps it apart from a
  // missing row, shown as an error. 32-bit and 64-bit results both end in the last branch and
  // print alike.
  if constexpr (std::is_same_v<T, std::string>)
    return "text: " + *r;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return *r ? "text: " + **r : "absent";
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
    return *r ? "int: " + std::to_string(**r) : "absent";
  else if constexpr (std::is_same_v<T, bool>)
    return *r ? "true" : "false";
  else
    return "int: " + std::to_string(*r);
}
// For a Status this plain overload is chosen ahead of the template, so its success prints as "ok"
// and no value is looked for.
std::string show(const Status& r) { return r ? "ok" : "error: " + r.error(); }

constexpr const char* kByKey = "SELECT value FROM kv WHERE key = ?1";

}  // namespace

TEST_F(QueryFixture, SingleRowReadsFollowTheColumnRules) {
  struct Case {
    const char* what;
    std::function<std::string(QueryFixture&)> run;
    std::string expected;
  };
  // These makers return a lambda that is run later from the table, so the key is captured by
  // value; a reference to the parameter would dangle by then.
  auto text = [](const char* key) {
    return [key](QueryFixture& f) {
      auto s = f.prep(kByKey);
      return show(query_row_text_by_str(s, key));
    };
  };
  auto i64 = [](const char* key) {
    return [key](QueryFixture& f) {
      auto s = f.prep(kByKey);
      return show(query_row_i64_by_str(s, key));
    };
  };
  auto i32 = [](const char* key) {
    return [key](QueryFixture& f) {
      // The helper binds nothing, so the key is written into the SQL itself.
      auto s = f.prep(std::string("SELECT value FROM kv WHERE key = '") + key + "'");
      return show(query_row_i32_no_params(s));
    };
  };
  // The cases built from this show that the text must be exactly "true": "True", "1", "yes" and ""
  // all give false. A NULL or a missing row is an error, not false.
  auto relay = [](const char* key) {
    return [key](QueryFixture& f) {
      auto s = f.prep(std::string("SELECT value FROM kv WHERE key = '") + key + "'");
      return show(query_relay_enabled(s));
    };
  };
  const std::vector<Case> cases = {
      {"text", text("a"), "text: one"},
      {"no row", text("nope"), "error: Query returned no rows"},
      {"text of NULL", text("b"), "error: Invalid column type Null at index: 0, name: value"},
      {"text of REAL", text("c"), "error: Invalid column type Real at index: 0, name: value"},
      {"text of BLOB", text("blob"), "error: Invalid column type Blob at index: 0, name: value"},
      {"text not UTF-8", text("h"),
       "error: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 0"},
      {"i64 of REAL", i64("c"), "error: Invalid column type Real at index: 0, name: value"},
      {"i64 of text 5", i64("d"), "error: Invalid column type Text at index: 0, name: value"},
      {"i64 large", i64("e"), "int: 3000000000"},
      {"i32 out of range", i32("e"), "error: Integer 3000000000 out of range at index 0"},
      {"i32 max", i32("f"), "int: 2147483647"},
      {"i32 min", i32("g"), "int: -2147483648"},
      {"opt text NULL",
       [](QueryFixture& f) {
         auto s = f.prep(kByKey);
         // The row exists and its value is NULL, which is a good read of nothing. The next case
         // has no row, and even the optional form reports that as an error.
         return show(query_row_opt_text_by_string(s, "b"));
       },
       "absent"},
      {"opt text no row",
       [](QueryFixture& f) {
         auto s = f.prep(kByKey);
         return show(query_row_opt_text_by_params(s, {std::string("x")}));
       },
       "error: Query returned no rows"},
      {"opt i64 NULL",
       [](QueryFixture& f) {
         auto s = f.prep(kByKey);
         return show(query_row_opt_i64_by_str(s, "b"));
       },
       "absent"},
      {"opt i64 no row",
       [](QueryFixture& f) {
         auto s = f.prep(kByKey);
         return show(query_row_opt_i64_by_str(s, "x"));
       },
       "error: Query returned no rows"},
      {"bool none",
       [](QueryFixture& f) {
         // COUNT yields a row even when nothing matches, so an unknown key gives 0 and reads as
         // false; there is no missing row to report.
         auto s = f.prep("SELECT COUNT(*) > 0 FROM kv WHERE key = ?1");
         return show(query_row_bool_by_str(s, "x"));
       },
       "false"},
      {"bool some",
       [](QueryFixture& f) {
         auto s = f.prep("SELECT COUNT(*) > 0 FROM kv WHERE key = ?1");
         return show(query_row_bool_by_params(s, {std::string("a")}));
       },
       "true"},
      {"bool NULL",
       [](QueryFixture& f) {
         auto s = f.prep(kByKey);
         // NULL is not taken for false.
         return show(query_row_bool_by_str(s, "b"));
       },
       "error: Invalid column type Null at index: 0, name: value"},
      {"relay true", relay("r1"), "true"},
      {"relay True", relay("r2"), "false"},
      {"relay 1", relay("r3"), "false"},
      {"relay yes", relay("r4"), "false"},
      {"relay empty", relay("r5"), "false"},
      {"relay NULL", relay("b"), "error: Invalid column type Null at index: 0, name: value"},
      {"relay no row", relay("nope"), "error: Query returned no rows"},
      {"exists",
       [](QueryFixture& f) {
         auto s = f.prep("SELECT 1 FROM kv WHERE key = ?1 AND n = ?2");
         // Row 'a' has n = 1, so both conditions hold. With n = 2 in the next case nothing
         // matches, and that is told as the no-rows error, not as a false value.
         return show(query_row_exists_by_params(s, {std::string("a"), std::int64_t{1}}));
       },
       "ok"},
      {"exists no row",
       [](QueryFixture& f) {
         auto s = f.prep("SELECT 1 FROM kv WHERE key = ?1 AND n = ?2");
         return show(query_row_exists_by_params(s, {std::string("a"), std::int64_t{2}}));
       },
       "error: Query returned no rows"},
      {"text by id",
       [](QueryFixture& f) {
         auto s = f.prep(kByKey);
         return show(query_row_text_by_id(s, {"a"}));
       },
       "text: one"},
      {"text by i64",
       [](QueryFixture& f) {
         auto s = f.prep("SELECT key FROM kv WHERE n = ?1");
         return show(query_row_text_by_i64(s, 9));
       },
       "text: r1"},
      {"alias names the column",
       [](QueryFixture& f) {
         // The error names the result column by its alias, v, and not by the table's column.
         auto s = f.prep("SELECT value AS v FROM kv WHERE key = 'b'");
         return show(query_row_text_no_params(s));
       },
       "error: Invalid column type Null at index: 0, name: v"},
      {"no column",
       [](QueryFixture& f) {
         // RETURNING makes the update yield a row, and the helper reads it as it would a SELECT's:
         // the result is the literal 1.
         auto s = f.prep("UPDATE kv SET n = n WHERE key = 'a' RETURNING 1");
         return show(query_row_i64_no_params(s));
       },
       "int: 1"},
      {"several rows give the first",
       [](QueryFixture& f) {
         // Further rows are no error; the order by n puts 'a', with n = 1, first.
         auto s = f.prep("SELECT key FROM kv ORDER BY n");
         return show(query_row_text_no_params(s));
       },
       "text: a"},
      {"engine error",
       [](QueryFixture& f) {
         // The statement prepares well, and the bad JSON is met when it is stepped, so SQLite's
         // own text must come through from that stage too.
         auto s = f.prep("SELECT json_extract('not json', '$')");
         return show(query_row_text_no_params(s));
       },
       "error: malformed JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(*this), c.expected) << c.what;
}

TEST_F(QueryFixture, ParameterCountsAreCheckedBeforeAnyStep) {
  struct Case {
    const char* what;
    const char* sql;
    std::function<std::string(Statement&)> run;
    std::string expected;
  };
  auto one_text = [](Statement& s) { return show(query_row_text_by_str(s, "a")); };
  const std::vector<Case> cases = {
      {"one text, no placeholder", "SELECT 'x'", one_text,
       "error: Wrong number of parameters passed to query. Got 1, needed 0"},
      {"one text, two placeholders", "SELECT value FROM kv WHERE key = ?1 AND n = ?2", one_text,
       "error: Wrong number of parameters passed to query. Got 1, needed 2"},
      {"none, one placeholder", kByKey, [](Statement& s) { return show(query_row_text_no_params(s)); },
       "error: Wrong number of parameters passed to query. Got 0, needed 1"},
      {"three for one", kByKey,
       [](Statement& s) {
         // Three values are passed, yet the text says 2: the count ends at the first value for
         // which there is no placeholder.
         return show(query_row_text_by_params(s, {std::string("a"), std::int64_t{1}, Null{}}));
       },
       "error: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"one for two", "SELECT value FROM kv WHERE key = ?1 AND n = ?2",
       [](Statement& s) { return show(query_row_text_by_params(s, {std::string("a")})); },
       "error: Wrong number of parameters passed to query. Got 1, needed 2"},
      {"empty list, no placeholder", "SELECT 'x'", [](Statement& s) { return show(query_row_text_by_params(s, {})); },
       "text: x"},
      {"one integer, none", "SELECT 'x'", [](Statement& s) { return show(query_row_text_by_i64(s, 1)); },
       "error: Wrong number of parameters passed to query. Got 1, needed 0"},
  };
  for (const auto& c : cases) {
    auto s = prep(c.sql);
    EXPECT_EQ(c.run(s), c.expected) << c.what;
  }
  // A mismatched list never runs the statement.
  auto upd = prep("UPDATE kv SET n = 100 WHERE key = ?1");
  EXPECT_FALSE(query_row_i64_by_params(upd, {std::string("a"), std::string("b")}));
  // Still 1 and not 100: the refused call above had a fitting first key and one too many, and the
  // update did not run with the part that fitted.
  auto n = prep("SELECT n FROM kv WHERE key = 'a'");
  EXPECT_EQ(show(query_row_i64_no_params(n)), "int: 1");
}

TEST_F(QueryFixture, ValuesBindByTheirStorageClass) {
  // The types are joined into one text in the order null, integer, real, text, blob, followed by
  // the blob's length, 0. Were the empty blob bound as NULL, length(?5) would be NULL, and with it
  // the whole joined text.
  auto s = prep("SELECT typeof(?1) || typeof(?2) || typeof(?3) || typeof(?4) || typeof(?5) || length(?5)");
  EXPECT_EQ(show(query_row_text_by_params(s, {Null{}, std::int64_t{1}, 1.5, std::string("t"), Blob{}})),
            "text: nullintegerrealtextblob0");
  auto f = prep("SELECT typeof(?1)");
  // SQLite has no boolean storage class, so a flag is bound as an integer.
  EXPECT_EQ(show(query_row_text_by_params(f, {flag(true)})), "text: integer");
}

TEST_F(QueryFixture, StatementIsResetAndReusable) {
  // One statement is run four times. The first run leaves later rows unread and the third finds
  // none (n ends at 15), so both ways of ending must reset it, or the next value could not be
  // bound. A bound of 13 gives 'z' with 14, and 14 gives 'blob' with 15.
  auto s = prep("SELECT key FROM kv WHERE n > ?1 ORDER BY n");
  EXPECT_EQ(show(query_row_text_by_params(s, {std::int64_t{0}})), "text: a");
  EXPECT_EQ(show(query_row_text_by_params(s, {std::int64_t{13}})), "text: z");
  EXPECT_EQ(show(query_row_text_by_params(s, {std::int64_t{99}})), "error: Query returned no rows");
  EXPECT_EQ(show(query_row_text_by_params(s, {std::int64_t{14}})), "text: blob");
}

TEST_F(QueryFixture, CursorYieldsRowsThenFinishes) {
  auto s = prep("SELECT key, n FROM kv WHERE n <= ?1 ORDER BY n");
  {
    // The cursor has its own block because the next one uses the same statement.
    auto cur = query_rows_by_str(s, "3");
    ASSERT_TRUE(cur);
    // The INTEGER affinity of `n` turns the bound text "3" into a number.
    int rows = 0;
    for (;;) {
      auto r = cur->next();
      ASSERT_TRUE(r);
      if (!*r) break;
      ++rows;
    }
    EXPECT_EQ(rows, 3);
    // Asking past the end must stay a good, empty answer. Stepping a finished SQLite statement
    // again would start it over from the first row.
    auto after = cur->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
  {
    auto cur = query_rows_by_params(s, {std::int64_t{2}});
    ASSERT_TRUE(cur);
    auto r = cur->next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->text(0).value(), "a");
    EXPECT_EQ((*r)->i64(1).value(), 1);
    // The row has columns 0 and 1, so 2 is refused by the row itself.
    EXPECT_EQ((*r)->text(2).error(), "Invalid column index: 2");
  }  // dropped early: reset, so the statement binds again
  // "x" cannot become a number and stays text. SQLite sorts integers before text, so n <= 'x'
  // holds for the rows of the table and the first one comes back.
  auto cur = query_rows_by_string(s, std::string("x"));
  ASSERT_TRUE(cur);
  EXPECT_TRUE(cur->next().value().has_value());
}

TEST_F(QueryFixture, CursorStepFailureFinishesIt) {
  auto s = prep("SELECT json_extract(?1, '$') FROM kv");
  // Binding "not json" succeeds; the failure belongs to the first step.
  auto cur = query_rows_by_str(s, "not json");
  ASSERT_TRUE(cur);
  auto r = cur->next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "malformed JSON");
  // After a failed step the cursor counts as finished: it gives neither the error again nor the
  // table's other rows, so a loop that goes on after an error still ends.
  auto again = cur->next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(QueryFixture, ConnectionForms) {
  // The result is the number of rows changed, here 'a' and 'b'. The values bind in order, so 10 is
  // added to n, and the read below finds 1 + 10 = 11 for 'a'.
  EXPECT_EQ(show(db_execute_params(conn, "UPDATE kv SET n = n + ?1 WHERE key IN (?2, ?3)",
                                   {std::int64_t{10}, std::string("a"), std::string("b")})),
            "int: 2");
  EXPECT_EQ(show(query_row_i64_by_params(conn, "SELECT n FROM kv WHERE key = ?1", {std::string("a")})), "int: 11");
  EXPECT_EQ(show(query_row_opt_text_by_params(conn, kByKey, {std::string("b")})), "absent");
  // A statement that gives back rows is refused here even with a matching parameter list.
  EXPECT_EQ(show(db_execute_params(conn, "SELECT 1", {})),
            "error: Execute returned results - did you mean to call query?");
  // An error from preparing the SQL reaches the caller in SQLite's own words.
  EXPECT_EQ(show(db_execute_params(conn, "UPDATE nope SET x = 1", {})), "error: no such table: nope");
}

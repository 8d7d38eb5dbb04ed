#include <gtest/gtest.h>

#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "support/temp_home.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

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
  auto rows =
      c->query_list("SELECT typeof(v), v FROM t ORDER BY k", {}, [](const Row& r) -> varnel::Result<std::string> {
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
  auto same =
      c->query_one("SELECT count(*) FROM t WHERE v = ?1", {TextRef{long_text}}, [](const Row& r) { return r.i64(0); });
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
  return varnel::fields::record(
      "Item", varnel::fields::field("id", &T::id), varnel::fields::field("label", &T::label).as_column("name"),
      varnel::fields::field("score", &T::score), varnel::fields::field("shown_only", &T::shown_only).json_only());
}

// Columns whose stored form is not the member's.
struct Converted {
  std::optional<std::string> id;    // INTEGER shown as text
  std::int32_t turns = 0;           // 50 when unreadable
  std::string kind;                 // "plain" when NULL
  std::optional<std::string> note;  // absent when of another type
  std::string title;                // "" when NULL or of another type
  std::vector<std::string> tags;    // shown only, so it needs no column reader
};
constexpr auto describe(const Converted*) {
  using T = Converted;
  using varnel::fields::field;
  return varnel::fields::record(
      "Converted", field("id", &T::id).with<IdAsText>(), field("turns", &T::turns).with<OrDefault<std::int32_t{50}>>(),
      field("kind", &T::kind).with<NullAs<"plain">>(), field("note", &T::note).with<Lenient>(),
      field("title", &T::title).with<Lenient>(), field("tags", &T::tags).json_only());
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

// Each converter's rule, row by row; a required column of another type is still an error.
TEST(Sqlite, DescribedRowsConvertColumns) {
  using sqlite_fields::Converted;
  EXPECT_EQ(column_list<Converted>(), "id, turns, kind, note, title");
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  struct Case {
    const char* values;
    std::optional<std::string> id;
    std::int32_t turns;
    const char* kind;
    std::optional<std::string> note;
    const char* title;
  };
  for (const Case& k : {Case{"7, 3, 'k', 'n', 't'", "7", 3, "k", "n", "t"},
                        Case{"8, NULL, NULL, NULL, NULL", "8", 50, "plain", std::nullopt, ""},
                        Case{"9, 'x', '', x'00', 2.5", "9", 50, "", std::nullopt, ""}}) {
    auto row = c->query_one(std::string("SELECT ") + k.values, {}, row_as<Converted>);
    ASSERT_TRUE(row) << k.values << ": " << row.error();
    EXPECT_EQ(row->id, k.id) << k.values;
    EXPECT_EQ(row->turns, k.turns) << k.values;
    EXPECT_EQ(row->kind, k.kind) << k.values;
    EXPECT_EQ(row->note, k.note) << k.values;
    EXPECT_EQ(row->title, k.title) << k.values;
  }
  EXPECT_FALSE(c->query_one("SELECT 'seven', 1, 'k', NULL, NULL", {}, row_as<Converted>));
  EXPECT_FALSE(c->query_one("SELECT 1, 1, 5, NULL, NULL", {}, row_as<Converted>));
}

// A row no record describes reads as a tuple, pair or array of its columns in order, or as
// one value; the first column that fails gives its own error.
TEST(Sqlite, UndescribedRowsReadInColumnOrder) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  using Triple = std::tuple<std::int64_t, std::string, std::optional<std::string>>;
  auto t = c->query_one("SELECT 1, 'a', NULL", {}, row_as<Triple>);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, (Triple{1, "a", std::nullopt}));
  auto p = c->query_one("SELECT 'x', 2.5", {}, row_as<std::pair<std::string, double>>);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (std::pair<std::string, double>{"x", 2.5}));
  auto a = c->query_one("SELECT 'l', 'c', 'r'", {}, row_as<std::array<std::string, 3>>);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (std::array<std::string, 3>{"l", "c", "r"}));
  EXPECT_EQ(c->query_one("SELECT 5", {}, row_as<std::int64_t>), 5);
  EXPECT_EQ(c->query_one("SELECT 'skip', 3", {}, [](const Row& r) { return read_row<std::int64_t>(r, 1); }), 3);

  auto second = c->query_one("SELECT 1, 2", {}, [](const Row& r) { return r.text(1); });
  ASSERT_FALSE(second);
  auto bad = c->query_one("SELECT 1, 2", {}, row_as<std::tuple<std::int64_t, std::string>>);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), second.error());
  auto first = c->query_one("SELECT NULL, 2", {}, [](const Row& r) { return r.text(0); });
  ASSERT_FALSE(first);
  auto both = c->query_one("SELECT NULL, 2", {}, row_as<std::pair<std::string, std::string>>);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), first.error());
}

namespace sqlite_fields {
// A list kept as one comma-joined text.
struct Joined {
  static Value to_row(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }
  static varnel::Result<std::vector<std::string>> from_row(const Row& r, int i) {
    auto t = r.text(i);
    if (!t) return varnel::fail(t.error());
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= t->size() && !t->empty();) {
      auto comma = t->find(',', at);
      out.push_back(t->substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return out;
  }
};

struct Written {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  std::int32_t turns = 0;
  bool done = false;
  std::optional<double> score;
  std::vector<std::string> tags;
  std::string shown_only;
};
constexpr auto describe(const Written*) {
  using T = Written;
  using varnel::fields::field;
  return varnel::fields::record("Written", field("id", &T::id), field("name", &T::name), field("note", &T::note),
                                field("turns", &T::turns), field("done", &T::done), field("score", &T::score),
                                field("tags", &T::tags).as_column("tags_text").with<Joined>(),
                                field("shown_only", &T::shown_only).json_only());
}
}  // namespace sqlite_fields

// INSERT and UPDATE come from the field list too: stored fields only, renamed columns by
// their column, a converter's stored form, and a subset of columns for an update or for
// an insert that leaves the id to the database.
TEST(Sqlite, DescribedRowsAreWrittenFromTheirFields) {
  using sqlite_fields::Written;
  EXPECT_EQ(insert_sql<Written>("w"),
            "INSERT INTO w (id, name, note, turns, done, score, tags_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  EXPECT_EQ(insert_sql<Written>("w", {"name", "tags_text"}), "INSERT INTO w (name, tags_text) VALUES (?1, ?2)");
  EXPECT_EQ(update_sql<Written>("w", {"tags_text", "done", "note"}, "id"),
            "UPDATE w SET note=?1, done=?2, tags_text=?3 WHERE id=?4");
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->execute("CREATE TABLE w (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, note TEXT, "
                 "turns INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0, score REAL, tags_text TEXT NOT "
                 "NULL DEFAULT '')"));
  Written a{5, "a", std::nullopt, 3, true, 0.25, {"x", "y"}, "not stored"};
  ASSERT_TRUE(c->execute(insert_sql<Written>("w"), row_values(a)));
  Written b;
  b.name = "b";
  ASSERT_TRUE(c->execute(insert_sql<Written>("w", {"name"}), row_values(b, {"name"})));
  EXPECT_EQ(c->last_insert_rowid(), 6);

  auto typed = c->query_one("SELECT typeof(note), typeof(turns), done, typeof(score) FROM w WHERE id = 5", {},
                            [](const Row& r) -> varnel::Result<std::string> {
                              return *r.text(0) + " " + *r.text(1) + " " + std::to_string(*r.i64(2)) + " " + *r.text(3);
                            });
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, "null integer 1 real");

  Written change = a;
  change.note = "n";
  change.done = false;
  change.tags = {"z"};
  change.name = "not written";
  auto values = row_values(change, {"note", "done", "tags_text"});
  values.emplace_back(change.id);
  ASSERT_TRUE(c->execute(update_sql<Written>("w", {"note", "done", "tags_text"}, "id"), values));

  auto rows = c->query_list("SELECT " + column_list<Written>() + " FROM w ORDER BY id", {}, row_as<Written>);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const Written& r = (*rows)[0];
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.note, "n");
  EXPECT_EQ(r.turns, 3);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.score, 0.25);
  EXPECT_EQ(r.tags, std::vector<std::string>{"z"});
  EXPECT_EQ(r.shown_only, "");
  EXPECT_EQ((*rows)[1].name, "b");
  EXPECT_FALSE((*rows)[1].score);
  EXPECT_TRUE((*rows)[1].tags.empty());
}

// A statement is prepared once per text and kept: the next prepare of the text gets it
// back reset, with no binding of the last use left.
TEST(SqliteKeptStatements, ComeBackResetAndUnbound) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1), (2), (3)"));
  sqlite3_stmt* first = nullptr;
  {
    auto s = c->prepare("SELECT ?1, x FROM t ORDER BY x");
    ASSERT_TRUE(s);
    first = s->raw();
    ASSERT_TRUE(s->bind_text("bound"));
    ASSERT_TRUE(s->step().value());  // dropped mid-listing
  }
  auto s = c->prepare("SELECT ?1, x FROM t ORDER BY x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->raw(), first);
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->row().value(0), Value(Null{}));
  EXPECT_EQ(s->row().i64(1).value(), 1);  // from the first row again
}

// Two statements of one text in use at once are two statements; a text of several
// statements is not kept for its first one alone; a batch of one statement is kept.
TEST(SqliteKeptStatements, OneTextInUseTwiceAndLongerTexts) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);"));
  {
    auto a = c->prepare("SELECT x FROM t ORDER BY x");
    auto b = c->prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->raw(), b->raw());
    ASSERT_TRUE(a->step().value() && b->step().value() && b->step().value());
    EXPECT_EQ(a->row().i64(0).value(), 1);
    EXPECT_EQ(b->row().i64(0).value(), 2);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->execute_batch("INSERT INTO t VALUES (10); INSERT INTO t VALUES (20)"));
    ASSERT_TRUE(c->execute_batch("BEGIN"));
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (30)"));
    ASSERT_TRUE(c->execute_batch("COMMIT"));
  }
  EXPECT_EQ(c->query_one("SELECT count(*), sum(x) FROM t", {}, [](const Row& r) { return r.i64(0); }).value(), 11);
  EXPECT_EQ(c->query_one("SELECT sum(x) FROM t", {}, [](const Row& r) { return r.i64(0); }).value(), 183);
  EXPECT_FALSE(c->transaction_open());
}

// A kept statement never outlives what its text names: a dropped table fails the next
// prepare, as it would with nothing kept, and a table made again is read afresh.
TEST(SqliteKeptStatements, SchemaChangesLetThemGo) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE t (x)"));
  ASSERT_TRUE(c->prepare("SELECT x FROM t"));
  // A running statement would make the drop fail with "database table is locked".
  ASSERT_TRUE(c->execute_batch("-- gone\nDROP TABLE t"));
  auto gone = c->prepare("SELECT x FROM t");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no such table: t");
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (x, y); INSERT INTO t VALUES (1, 2)"));
  auto again = c->prepare("SELECT * FROM t");
  ASSERT_TRUE(again && again->step().value());
  EXPECT_EQ(again->column_count(), 2);
}

// More texts than are kept, and statements dropped after their connection: each still
// runs, and none is left behind (the sanitizers see a leak or a use after free).
TEST(SqliteKeptStatements, ManyTextsAndStatementsOutlivingTheirConnection) {
  std::optional<Statement> late;
  {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 300; ++i) {
        auto v = c->query_one("SELECT " + std::to_string(i) + " + ?1", {std::int64_t{1}},
                              [](const Row& r) { return r.i64(0); });
        ASSERT_TRUE(v);
        ASSERT_EQ(*v, i + 1);
      }
    auto s = c->prepare("SELECT 41 + 1");
    ASSERT_TRUE(s);
    late.emplace(std::move(*s));
    Connection moved = std::move(*c);  // the kept statements move with it
    auto m = moved.prepare("SELECT 7");
    ASSERT_TRUE(m && m->step().value());
    ASSERT_TRUE(late->step().value());
    EXPECT_EQ(late->row().i64(0).value(), 42);
  }
  late.reset();  // finalized now, and the closed connection with it
}

// Runs started together on a new home each open its new files: turning a file's log to
// WAL takes its exclusive lock, and SQLite answers busy at once, without its busy wait, to
// another process whose shared lock stands in the way.
TEST(Sqlite, ProcessesOpeningANewFileTogetherAllGetItsLog) {
  varnel::testing::TempDir dir;
  constexpr int kOpeners = 8;
  for (int file = 0; file < 10; ++file) {
    const auto path = (dir.path() / ("new" + std::to_string(file) + ".db")).string();
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::vector<pid_t> openers;
    for (int i = 0; i < kOpeners; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto c = Connection::open(path);
        while (std::chrono::steady_clock::now() < start) {
        }
        ::_exit(c && use_durable_wal(*c) && c->execute_batch("CREATE TABLE IF NOT EXISTS t (x)") ? 0 : 1);
      }
      openers.push_back(pid);
    }
    for (pid_t pid : openers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "file " << file;
    }
  }
}

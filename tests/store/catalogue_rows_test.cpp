// The catalogue's row readers over tables with awkward values: wrong storage classes,
// NULLs the statements coalesce, and rows that must keep their database order.
#include <gtest/gtest.h>

#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "support/temp_home.hpp"

namespace varnel::store {
namespace {

// Every test gets its own in-memory connection, and no schema is set up here. Each test therefore
// creates just the table it reads, with column types loose enough to hold the awkward values.
class CatalogueRows : public ::testing::Test {
 protected:
  varnel::testing::TempHome home;
  Connection conn = [] {
    auto c = Connection::open(":memory:");
    return std::move(*c);
  }();
  // A failed ASSERT returns from this helper only, not from the calling test, so the statement is
  // streamed to show which setup step broke.
  void exec(const std::string& sql) { ASSERT_TRUE(conn.execute_batch(sql)) << sql; }
};

TEST_F(CatalogueRows, MissingTablesGiveEmptyLists) {
  EXPECT_TRUE(list_catalogue_custom_tools(conn).empty());
  EXPECT_TRUE(list_generation_models(conn).empty());
  EXPECT_TRUE(list_script_skills(conn).empty());
  // The lists turn a missing table into an empty result, while the count and the lookup by name
  // report it as an error.
  EXPECT_FALSE(count_script_skills(conn));
  EXPECT_FALSE(query_skill_scripts_by_name(conn, "x"));
}

TEST_F(CatalogueRows, CustomToolsSkipUnreadableRowsButNotUnreadableSchemas) {
  // A TEXT column keeps a blob as a blob, so X'00' and X'7B7D' reach the reader with the wrong
  // storage class.
  exec(
      "CREATE TABLE custom_tools (name TEXT, description TEXT, params_schema TEXT, method TEXT, url TEXT, "
      "headers_json TEXT, body_template TEXT, response_jpath TEXT);"
      "INSERT INTO custom_tools VALUES ('a', 'A', NULL, 'GET', 'u', '{}', '', '');"
      "INSERT INTO custom_tools VALUES ('b', X'00', '{}', 'GET', 'u', NULL, '', '');"
      "INSERT INTO custom_tools VALUES ('c', 'C', X'7B7D', 'GET', 'u', '{}', '', '');"
      "INSERT INTO custom_tools VALUES ('d', 'D', '{\"type\":\"object\"}', 'GET', 'u', '{}', '', '');");
  auto rows = list_catalogue_custom_tools(conn);
  // Four rows go in and three come out. The blob description drops 'b', while the NULL schema of
  // 'a' and the blob schema of 'c' are both read as "".
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].params_schema, "");
  EXPECT_EQ(rows[1].name, "c");
  EXPECT_EQ(rows[1].params_schema, "");
  EXPECT_EQ(rows[2].params_schema, "{\"type\":\"object\"}");
  auto a = query_custom_tool_by_name(conn, "a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->method, "GET");
  EXPECT_FALSE(query_custom_tool_by_name(conn, "b"));  // NULL headers
  EXPECT_FALSE(query_custom_tool_by_name(conn, "zz"));
}

TEST_F(CatalogueRows, GenerationModelsOfImageAndVideoOnly) {
  // Capability is matched exactly, so 'Image', 'chat' and NULL are left out. Row 6 has a matching
  // capability but is skipped for its blob label, and row 5 stays with its NULL model and base_url
  // read as "".
  exec(
      "CREATE TABLE api_keys (id INTEGER PRIMARY KEY, label TEXT, provider TEXT, model TEXT, capability TEXT, "
      "base_url TEXT);"
      "INSERT INTO api_keys VALUES (1, 'l1', 'p', 'm', 'image', 'b');"
      "INSERT INTO api_keys VALUES (2, 'l2', 'p', 'm', 'Image', 'b');"
      "INSERT INTO api_keys VALUES (3, 'l3', 'p', 'm', 'chat', 'b');"
      "INSERT INTO api_keys VALUES (4, 'l4', 'p', 'm', NULL, 'b');"
      "INSERT INTO api_keys VALUES (5, 'l5', 'p', NULL, 'video', NULL);"
      "INSERT INTO api_keys VALUES (6, X'01', 'p', 'm', 'video', 'b');");
  auto rows = list_generation_models(conn);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].capability, "image");
  EXPECT_EQ(rows[1].id, 5);
  EXPECT_EQ(rows[1].model, "");
  EXPECT_EQ(rows[1].base_url, "");
}

TEST_F(CatalogueRows, ScriptSkillsWithExactlyOne) {
  exec(
      "CREATE TABLE skills (name TEXT, description TEXT, has_scripts INTEGER, scripts_dir TEXT);"
      "INSERT INTO skills VALUES ('s', 'one', 1, '/d1');"
      "INSERT INTO skills VALUES ('t', 'two', 2, '/d2');"
      "INSERT INTO skills VALUES ('u', 'none', NULL, NULL);"
      "INSERT INTO skills VALUES ('s', 'again', 1, '/d3');");
  auto rows = list_script_skills(conn);
  // has_scripts must equal 1, so the 2 of 't' does not count as true. Names are not unique in this
  // table, and both 's' rows are listed in insertion order.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].description, "one");
  EXPECT_EQ(rows[1].description, "again");
  EXPECT_EQ(*count_script_skills(conn), 2);
  auto s = query_skill_scripts_by_name(conn, "s");
  ASSERT_TRUE(s);
  // With two rows named 's', the lookup answers with the first one inserted.
  EXPECT_EQ(s->scripts_dir, "/d1");
  // The lookup by name does not filter on has_scripts: 'u' is found, and its NULLs become 0 and
  // "".
  auto u = query_skill_scripts_by_name(conn, "u");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->has_scripts, 0);
  EXPECT_EQ(u->scripts_dir, "");
}

}  // namespace
}  // namespace varnel::store

/*
 * Covers the check on a custom tool's parameter schema, first as a function by itself and then
 * through the commands that add, list and delete tools. The schema is normalized before it is
 * stored, so the listing shows the normal form and not the text that was sent. The last test uses
 * a poisoned lock to show that the check runs before the database is touched.
 */
#include <gtest/gtest.h>

#include "store/custom_tools.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

TEST(ParamsSchema, CheckAndNormalForm) {
  struct Case {
    std::optional<std::string> given;
    bool ok;
    std::string result;  // the stored text, or the start of the refusal
  };
  // Absent or blank text, including the wide space U+3000, becomes "". An object may omit type,
  // but a type that is present must be the string "object". Accepted schemas lose their whitespace
  // and have their keys sorted at every depth: b, a with z, y inside becomes a, b with y, z.
  const Case cases[] = {
      {std::nullopt, true, ""},
      {" \n\t\u3000 ", true, ""},
      {"[]", false, "params_schema must be a JSON object"},
      {"42", false, "params_schema must be a JSON object"},
      {R"({"type": "array"})", false, "params_schema.type must be \"object\""},
      {R"({"type": 1})", false, "params_schema.type must be \"object\""},
      {R"({"type": null})", false, "params_schema.type must be \"object\""},
      {R"({"properties": {"q": {"type": "string"}}})", true, R"({"properties":{"q":{"type":"string"}}})"},
      {"{\n  \"type\": \"object\",\n  \"properties\": {\"b\": {}, \"a\": {\"z\": 1, \"y\": 2}},\n  \"required\": []\n}",
       true, R"({"properties":{"a":{"y":2,"z":1},"b":{}},"required":[],"type":"object"})"},
      {"{\"type\": ", false, "params_schema: "},
  };
  for (const auto& c : cases) {
    auto r = normalize_params_schema(c.given);
    // This has to be an ASSERT: the branches below read the value or the error, and each may be
    // read only when the result is of that kind.
    ASSERT_EQ(r.has_value(), c.ok) << c.given.value_or("null") << " -> " << (r ? *r : r.error());
    if (c.ok)
      EXPECT_EQ(*r, c.result);
    else
      EXPECT_TRUE(r.error().starts_with(c.result)) << r.error();
  }
}

class CustomTools : public varnel::testing::LibraryTest {
 public:
  // The schema is taken as JSON so that a test can pass either text or null.
  json tool(const std::string& name, json schema) {
    return {{"name", name},        {"description", "d"},   {"method", "POST"},       {"url", "https://x/api"},
            {"headersJson", "{}"}, {"bodyTemplate", "{}"}, {"responseJpath", "$.a"}, {"paramsSchema", schema}};
  }
};

TEST_F(CustomTools, AddListDelete) {
  auto a = dispatcher.call("add_custom_tool", tool("a", "  "));
  ASSERT_TRUE(a) << a.error();
  auto b = dispatcher.call("add_custom_tool", tool("b", R"({ "type" : "object" })"));
  ASSERT_TRUE(b) << b.error();
  // A null schema passes the check, so this refusal can only come from the repeated name.
  auto dup = dispatcher.call("add_custom_tool", tool("a", nullptr));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("UNIQUE constraint failed")) << dup.error();
  auto bad = dispatcher.call("add_custom_tool", tool("c", "[]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "params_schema must be a JSON object");
  // The NULL headers make this row unreadable. With "c" refused as well, the listing holds just
  // "a" and "b".
  exec("INSERT INTO custom_tools (name, description, url, headers_json) VALUES ('nullheaders', 'd', 'u', NULL)");

  auto list = dispatcher.call("get_custom_tools");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The id is a number and is dumped unquoted. The blank schema sent for "a" is listed as "".
  EXPECT_EQ((*list)[0].dump(),
            "{\"id\":" + a->dump() +
                ",\"name\":\"a\",\"description\":\"d\",\"method\":\"POST\",\"url\":\"https://x/api\","
                "\"headers_json\":\"{}\",\"body_template\":\"{}\",\"response_jpath\":\"$.a\",\"params_schema\":\"\"}");
  EXPECT_EQ((*list)[1]["params_schema"], "{\"type\":\"object\"}");

  ASSERT_TRUE(dispatcher.call("delete_custom_tool", {{"id", *a}}));
  // Deleting an id that does not exist succeeds and removes nothing, so "b" remains.
  ASSERT_TRUE(dispatcher.call("delete_custom_tool", {{"id", 9999}}));
  EXPECT_EQ(dispatcher.call("get_custom_tools")->size(), 1u);
}

TEST_F(CustomTools, SchemaIsCheckedBeforeTheLock) {
  // With the lock poisoned, a command that reached it first would report the lock for both tools.
  // The bad schema still gets its own text, and only the valid one gets as far as the lock.
  db->poison_for_test();
  auto bad = dispatcher.call("add_custom_tool", tool("c", "42"));
  EXPECT_EQ(bad.error(), "params_schema must be a JSON object");
  auto good = dispatcher.call("add_custom_tool", tool("c", ""));
  EXPECT_EQ(good.error(), "DB Lock failed");
}

}  // namespace

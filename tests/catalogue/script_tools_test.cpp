// A script tool the user adds is a plugin file the catalogue lists, until it is deleted.
#include <gtest/gtest.h>

#include "catalogue/tool_catalogue.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/store_tools.hpp"

namespace varnel::catalogue {
namespace {

namespace fs = std::filesystem;
using tools::add_script_tool;
using tools::delete_script_tool;
using varnel::testing::slurp;

// Each script tool is one file named after it, so whether this path exists tells whether the tool
// is installed.
fs::path plugin(const varnel::testing::TempHome& h, const std::string& name) {
  return h.data_dir() / "plugins" / (name + ".json");
}

TEST(ScriptTools, FileFormAddAndDelete) {
  varnel::testing::TempHome home;
  // A lone brace isn't valid JSON. The refusal has to come before anything is written, as the
  // missing file shows.
  auto bad = add_script_tool("hello", "d", "{", "echo", "shell");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid parameters JSON: ")) << bad.error();
  EXPECT_FALSE(fs::exists(plugin(home, "hello")));

  ASSERT_TRUE(add_script_tool("hello", "first", "{}", "echo 1", "shell"));
  // Adding the same name again succeeds and replaces the file: nothing of the first description,
  // command or type is left in the text below.
  auto ok = add_script_tool("hello", "Says hi", "[]", "echo hi", "jxa");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "Successfully created and installed plugin: hello");
  // Compares the exact text: two-space indent, sorted keys, a prefix on the description, and
  // parameters kept as the array they were given as.
  EXPECT_EQ(
      slurp(plugin(home, "hello")),
      "{\n  \"execution\": {\n    \"command\": \"echo hi\",\n    \"type\": \"jxa\"\n  },\n  \"function\": {\n"
      "    \"description\": \"[Script Tool] Says hi\",\n    \"name\": \"hello\",\n    \"parameters\": []\n  }\n}");
  bool listed = false;
  for (const auto& e : get_tool_schemas(*tools::builtin_tool_table()))
    listed = listed || e["function"]["name"] == "hello";
  EXPECT_TRUE(listed);

  EXPECT_EQ(*delete_script_tool("hello"), "Deleted tool hello");
  EXPECT_FALSE(fs::exists(plugin(home, "hello")));
  EXPECT_EQ(delete_script_tool("hello").error(), "Tool hello not found");
  // None of these is a plain file name, and both adding and deleting must refuse them.
  for (const char* name : {"", ".", "..", "../evil", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(add_script_tool(name, "d", "{}", "x", "shell")) << name;
    EXPECT_FALSE(delete_script_tool(name)) << name;
  }
  // From the plugins folder, ../evil would end up here.
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil.json"));
}

}  // namespace
}  // namespace varnel::catalogue

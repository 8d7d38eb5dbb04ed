/*
 * Drives the custom skill commands through the dispatcher, so that argument parsing and error text
 * are tested along with the results. A skill that was added must appear in the manifest, a wrongly
 * typed argument must be refused, and removal must work for a real id but not for one shaped like
 * a path.
 */
#include <gtest/gtest.h>

#include "skill_fixtures.hpp"
#include "store_fixture.hpp"

namespace varnel::skills {
namespace {

using SkillCommands = varnel::testing::StoreTest;

TEST_F(SkillCommands, CustomSkillsAndManifestOverTheDispatcher) {
  varnel::testing::builtin_skills_fixture();
  auto added = dispatcher.call(
      "add_custom_skill",
      {{"id", "pdf-tools"}, {"name", "PDF Tools"}, {"description", "d"}, {"triggers", {"pdf"}}, {"content", "# PDF"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(added->is_null());
  auto m = dispatcher.call("get_skill_manifest");
  ASSERT_TRUE(m) << m.error();
  bool listed = false;
  for (const auto& e : (*m)["skills"]) listed = listed || e.value("id", "") == "pdf-tools";
  EXPECT_TRUE(listed);
  auto bad = dispatcher.call("add_custom_skill",
                             {{"id", "x"}, {"name", "n"}, {"description", "d"}, {"triggers", "pdf"}, {"content", "c"}});
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, so the reason after the colon may be worded freely.
  EXPECT_TRUE(bad.error().starts_with("invalid args `triggers` for command `add_custom_skill`: ")) << bad.error();
  EXPECT_FALSE(dispatcher.call("remove_custom_skill", {{"id", "../evil"}}));
  EXPECT_TRUE(dispatcher.call("remove_custom_skill", {{"id", "pdf-tools"}})->is_null());
}

}  // namespace
}  // namespace varnel::skills

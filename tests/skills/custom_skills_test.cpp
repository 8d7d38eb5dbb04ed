/*
 * Checks how custom skills are kept on disk: one Markdown file per id plus a manifest.json that
 * lists them in order. Each test first creates a TempHome, and custom_skills_dir() then resolves
 * beneath it, so the object must exist before any skills call and outlive the checks. The cases
 * cover adding, replacing and removing single skills, odd manifests, and the batch form that must
 * end in the same state as single adds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "skills/custom_skills.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using varnel::testing::TempHome;
namespace fs = std::filesystem;

using varnel::testing::slurp;

namespace {
// Reads the file afresh on each call, so a check sees what is on disk now. The parse throws if the
// text is not valid JSON.
json manifest() { return json::parse(slurp(skills::custom_skills_dir() / "manifest.json")); }
}  // namespace

TEST(AddCustomSkill, FreshMachineGetsFolderFileAndManifest) {
  TempHome home;
  EXPECT_EQ(skills::custom_skills_dir(), home.path() / ".config" / "varnel" / "custom_skills");
  ASSERT_TRUE(skills::add_custom_skill("pdf-tools", "PDF Tools", "Work with PDFs", {"pdf", "merge"}, "# PDF\n"));
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "pdf-tools.md"), "# PDF\n");
  // Compared byte for byte: two-space indent, keys in alphabetical order and no newline at the
  // end.
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "manifest.json"),
            "{\n  \"skills\": [\n    {\n      \"description\": \"Work with PDFs\",\n      \"id\": \"pdf-tools\",\n"
            "      \"name\": \"PDF Tools\",\n      \"source\": \"custom\",\n      \"triggers\": [\n        \"pdf\",\n"
            "        \"merge\"\n      ]\n    }\n  ]\n}");
}

TEST(AddCustomSkill, SameIdReplacesFileAndMovesEntryLast) {
  TempHome home;
  ASSERT_TRUE(skills::add_custom_skill("pdf-tools", "A", "", {}, "one"));
  ASSERT_TRUE(skills::add_custom_skill("other", "B", "", {}, "x"));
  // The old pdf-tools entry is dropped and the new one appended, so the order goes from pdf-tools,
  // other to other, pdf-tools.
  ASSERT_TRUE(skills::add_custom_skill("pdf-tools", "C", "", {}, "two"));
  auto m = manifest();
  ASSERT_EQ(m["skills"].size(), 2u);
  EXPECT_EQ(m["skills"][0]["id"], "other");
  EXPECT_EQ(m["skills"][1]["name"], "C");
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "pdf-tools.md"), "two");
}

TEST(AddCustomSkill, IdsThatAreNotOneFileNameAreRefused) {
  TempHome home;
  for (const char* id : {"", ".", "..", "../evil", "a\\b", "a/b", "c:d"}) {
    auto r = skills::add_custom_skill(id, "n", "d", {}, "c");
    EXPECT_FALSE(r) << id;
  }
  // The id is checked before anything is created, so a refused add leaves not even the directory
  // behind.
  EXPECT_FALSE(fs::exists(skills::custom_skills_dir()));
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "varnel" / "evil.md"));
}

TEST(AddCustomSkill, ManifestShapesAreKept) {
  TempHome home;
  fs::create_directories(skills::custom_skills_dir());
  auto path = skills::custom_skills_dir() / "manifest.json";

  // Other members pass through; entries without a string id stay.
  std::ofstream(path) << R"({"version": 2, "skills": [{"id": 7}, {"name": "no id"}, {"id": "x"}]})";
  // Only the entry whose id is the string "x" is replaced. The two others keep places 0 and 1, and
  // the new entry lands at index 2.
  ASSERT_TRUE(skills::add_custom_skill("x", "X", "", {}, ""));
  auto m = manifest();
  EXPECT_EQ(m["version"], 2);
  ASSERT_EQ(m["skills"].size(), 3u);
  EXPECT_EQ(m["skills"][2]["name"], "X");

  // A missing list adds no entry and is written back as null.
  std::ofstream(path, std::ios::trunc) << R"({"other": true})";
  // The call still succeeds and writes the skill's own file, although the manifest gains no entry.
  ASSERT_TRUE(skills::add_custom_skill("y", "Y", "", {}, "body"));
  EXPECT_TRUE(manifest()["skills"].is_null());
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "y.md"), "body");

  // A manifest that is not a JSON object is kept aside as .bak, never overwritten.
  for (const char* bad : {"{not json", "[1, 2]"}) {
    // The first text is not JSON at all; the second parses but is an array. On the second pass the
    // manifest left by the first is overwritten here, and the .bak must then hold the second text,
    // so an earlier backup is replaced.
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_TRUE(skills::add_custom_skill("z", "Z", "", {}, ""));
    EXPECT_EQ(slurp(fs::path(path.string() + ".bak")), bad);
    ASSERT_EQ(manifest()["skills"].size(), 1u);
    EXPECT_EQ(manifest()["skills"][0]["id"], "z");
  }
}

TEST(RemoveCustomSkill, DeletesFileAndEntryAndToleratesAbsentIds) {
  TempHome home;
  // Removing from a machine with no skills counts as success and must not create a manifest as a
  // side effect.
  EXPECT_TRUE(skills::remove_custom_skill("nothing-yet"));
  EXPECT_FALSE(fs::exists(skills::custom_skills_dir() / "manifest.json"));
  ASSERT_TRUE(skills::add_custom_skill("a", "A", "", {}, "x"));
  ASSERT_TRUE(skills::add_custom_skill("b", "B", "", {}, "y"));
  ASSERT_TRUE(skills::remove_custom_skill("a"));
  EXPECT_FALSE(fs::exists(skills::custom_skills_dir() / "a.md"));
  ASSERT_EQ(manifest()["skills"].size(), 1u);
  EXPECT_EQ(manifest()["skills"][0]["id"], "b");
  // An id that is not there rewrites the manifest unchanged, pretty-printed.
  auto path = skills::custom_skills_dir() / "manifest.json";
  // Written in compact form so that the rewrite shows up as a change of layout alone.
  std::ofstream(path, std::ios::trunc) << R"({"skills":[{"id":"b"}]})";
  ASSERT_TRUE(skills::remove_custom_skill("zzz"));
  EXPECT_EQ(slurp(path), "{\n  \"skills\": [\n    {\n      \"id\": \"b\"\n    }\n  ]\n}");
  for (const char* id : {"", ".", "..", "../evil", "a\\b", "a/b"}) EXPECT_FALSE(skills::remove_custom_skill(id)) << id;
}

TEST(AddCustomSkills, BatchEndsAsOneByOneAndUnchangedFilesAreLeftAlone) {
  TempHome home;
  const std::vector<store::SkillFile> batch = {{"a", "A", "d", {"t"}, "# A\n"}, {"b", "B", "", {}, "# B\n"}};
  ASSERT_TRUE(skills::add_custom_skill("custom", "Mine", "", {}, "mine"));
  ASSERT_TRUE(skills::add_custom_skill("a", "A", "d", {"t"}, "# A\n"));
  ASSERT_TRUE(skills::add_custom_skill("b", "B", "", {}, "# B\n"));
  // The order at this point is custom, a, b, which the batch below has to reproduce.
  const std::string one_by_one = slurp(skills::custom_skills_dir() / "manifest.json");

  // The same adds as a batch from a manifest whose order differs: the same end state.
  ASSERT_TRUE(skills::add_custom_skill("a", "A", "d", {"t"}, "# A\n"));
  // These two adds turn custom, a, b into custom, b, a and then b, a, custom. The batch moves a
  // and then b to the end, which gives custom, a, b again.
  ASSERT_TRUE(skills::add_custom_skill("custom", "Mine", "", {}, "mine"));
  ASSERT_TRUE(skills::add_custom_skills(batch));
  auto m = manifest();
  ASSERT_EQ(m["skills"].size(), 3u);
  EXPECT_EQ(m["skills"][0]["id"], "custom");
  EXPECT_EQ(slurp(skills::custom_skills_dir() / "manifest.json"), one_by_one);

  // Nothing differs now: neither a skill file nor the manifest is written again.
  struct stat before {
  }, after{};
  const auto md = skills::custom_skills_dir() / "a.md";
  const auto mf = skills::custom_skills_dir() / "manifest.json";
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  // Sets the skill file's times to a fixed old value. A rewrite within the same second as the
  // first write would otherwise leave tv_sec equal and go unnoticed.
  ASSERT_EQ(::utimensat(AT_FDCWD, md.c_str(), old_times, 0), 0);
  ASSERT_EQ(::stat(mf.c_str(), &before), 0);
  ASSERT_TRUE(skills::add_custom_skills(batch));
  ASSERT_EQ(::stat(mf.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a rewrite renames a new file over it
  // Reuses the same struct for the skill file; the manifest's inode has already been compared.
  ASSERT_EQ(::stat(md.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 946684800);
  // A changed content is written.
  ASSERT_TRUE(skills::add_custom_skills({{"a", "A", "d", {"t"}, "# A2\n"}}));
  EXPECT_EQ(slurp(md), "# A2\n");
}

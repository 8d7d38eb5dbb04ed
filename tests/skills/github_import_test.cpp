/*
 * Exercises listing and importing skills from GitHub through the dispatcher, with a loopback
 * server in place of the real hosts. Listing turns a repository's file tree into one entry per
 * skill folder; importing fetches SKILL.md and its scripts, then writes files, a skills row and a
 * custom skill manifest entry. The server's log of requests is used as well, to show which
 * branches were tried, that a refused URL causes no traffic, and that the headers are right.
 */
#include <gtest/gtest.h>

#include "support/fake_github.hpp"
#include "skills/custom_skills.hpp"
#include "store_fixture.hpp"
#include "support/files.hpp"

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;
using varnel::testing::slurp;

class GithubImport : public varnel::testing::StoreTest {
 public:
  GithubImport() { registry->put(std::make_shared<GithubHosts>(gh.hosts())); }
  // Looks at every request made so far in the test, so it belongs after the last call. It also
  // fails when there were none, since the loop alone would then pass without checking anything.
  void expect_headers() {
    auto seen = gh.seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) {
      EXPECT_EQ(s.user_agent, "Varnel/1.0") << s.path;
      // Requests to the API ask for its v3 media type. Raw files and downloads must send no Accept
      // value, which the fake records as an empty string.
      EXPECT_EQ(s.accept, s.path.starts_with("/api/") ? "application/vnd.github.v3+json" : "") << s.path;
    }
  }
  varnel::testing::FakeGithub gh;
};

TEST_F(GithubImport, ListingOneEntryPerFolderSortedByName) {
  gh.route("/api/repos/acme/skills", R"({"default_branch": "trunk"})");
  // The two pdf files collapse into one entry. docs/MYSKILL.md is listed because only the end of
  // the path is matched, low/skill.md is left out because case counts, and the path that is a
  // number is skipped.
  gh.route("/api/repos/acme/skills/git/trees/trunk?recursive=1", R"({"tree": [
      {"path": "pdf/SKILL.md"}, {"path": "pdf/SKILL.yaml"}, {"path": "docx/templates/SKILL.md"},
      {"path": "SKILL.md"}, {"path": "docs/MYSKILL.md"}, {"path": "low/skill.md"}, {"path": 7}]})");
  auto r = dispatcher.call("list_github_repo_skills", {{"url", "https://github.com/acme/skills"}});
  ASSERT_TRUE(r) << r.error();
  // Sorted by name rather than path: docx/templates comes last as "templates". The SKILL.md at the
  // root takes the repository's name and an empty path, and its URL ends at the branch.
  EXPECT_EQ(
      r->dump(),
      R"([{"name":"docs","path":"docs","type":"skill","url":"https://github.com/acme/skills/tree/trunk/docs"},)"
      R"({"name":"pdf","path":"pdf","type":"skill","url":"https://github.com/acme/skills/tree/trunk/pdf"},)"
      R"({"name":"skills","path":"","type":"skill","url":"https://github.com/acme/skills/tree/trunk"},)"
      R"({"name":"templates","path":"docx/templates","type":"skill","url":"https://github.com/acme/skills/tree/trunk/docx/templates"}])");
  expect_headers();
}

TEST_F(GithubImport, ListingFailures) {
  // The branch lookup's 404 means "main"; the tree's 404 is reported with its phrase.
  auto r = dispatcher.call("list_github_repo_skills", {{"url", "https://github.com/acme/gone"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GitHub API returned 404 Not Found");
  // The last request shows the fallback at work: after the failed branch lookup the tree was asked
  // for on main.
  EXPECT_EQ(gh.seen().back().path, "/api/repos/acme/gone/git/trees/main?recursive=1");

  gh.route("/api/repos/acme/empty/git/trees/dev?recursive=1", R"({"tree": [{"path": "README.md"}]})");
  gh.route("/api/repos/acme/odd/git/trees/dev?recursive=1", R"({"sha": "x"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/acme/empty/tree/dev",
       "No SKILL.md found in this GitHub repo. Skills must be Agent Skill packages (folders with SKILL.md), not "
       "arbitrary websites."},
      {"https://github.com/acme/odd/tree/dev", "Invalid tree data"},
      {"https://github.com/../x/tree/dev", "Invalid GitHub URL: '..' is not allowed"},
  };
  for (const auto& [url, text] : cases) {
    auto e = dispatcher.call("list_github_repo_skills", {{"url", url}});
    ASSERT_FALSE(e) << url;
    EXPECT_EQ(e.error(), text) << url;
  }
  // Taken before the call so that an unchanged count proves the foreign host was refused before
  // any request went out.
  const auto before = gh.seen().size();
  auto refused = dispatcher.call("list_github_repo_skills", {{"url", "https://example.com/acme/skills"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(gh.seen().size(), before);
  expect_headers();
}

TEST_F(GithubImport, ImportFromMasterWithScripts) {
  // The name "unknown" is also what the reader gives a file without front matter, so it is not
  // used as a name; the folder name pdf takes its place.
  const std::string md =
      "---\nname: unknown\ndescription: Merge PDF files quickly\npaths: [\"*.pdf\"]\n---\n\nUse it.\n";
  // Served on master only, while the URL below says main. The import has to get past the 404 on
  // main and try master.
  gh.route("/raw/acme/skills/master/skills/pdf/SKILL.md", md);
  gh.route("/api/repos/acme/skills/contents/skills/pdf/scripts",
           R"([{"type": "file", "name": "run.py", "download_url": ")" + gh.base() + R"(/dl/run.py"},
               {"type": "dir", "name": "sub", "download_url": null},
               {"type": "file", "name": "gone.sh", "download_url": ")" +
               gh.base() + R"(/dl/gone.sh"},
               {"type": "file", "name": "..", "download_url": ")" +
               gh.base() + R"(/dl/run.py"}])");
  gh.route("/dl/run.py", "print('hi')\n");
  // Two rows share the name pdf but differ in source. The import may replace the github row and
  // must leave the manual one, which is why the count below stays at 2.
  exec("INSERT INTO skills (name, description, content, source) VALUES ('pdf', 'old', 'old', 'github')");
  exec("INSERT INTO skills (name, description, content, source) VALUES ('pdf', 'mine', 'mine', 'manual')");

  auto r =
      dispatcher.call("import_skill_from_github", {{"url", " https://github.com/acme/skills/tree/main/skills/pdf// "}});
  ASSERT_TRUE(r) << r.error();
  const fs::path folder = home.data_dir() / "imported_skills" / "pdf";
  const std::string scripts = (folder / "scripts").string();
  EXPECT_EQ((*r)["name"], "pdf");
  EXPECT_EQ((*r)["description"], "Merge PDF files quickly");
  EXPECT_EQ((*r)["has_scripts"], true);
  // Counts run.py, gone.sh and "..", the listed entries of type file, and not the directory. It is
  // not the number of scripts saved, as gone.sh never reaches the disk.
  EXPECT_EQ((*r)["script_count"], 3);
  EXPECT_EQ((*r)["path"], folder.string());
  EXPECT_EQ(slurp(folder / "SKILL.md"), md);
  EXPECT_EQ(slurp(folder / "scripts" / "run.py"), "print('hi')\n");
  EXPECT_FALSE(fs::exists(folder / "scripts" / "gone.sh"));  // its download answered 404
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills WHERE name = 'pdf'"), 2);
  // The surrounding spaces and trailing slashes are gone, but the branch stays main as in the URL,
  // although the file came from master.
  EXPECT_EQ(text("SELECT github_url FROM skills WHERE source = 'github'"),
            "https://github.com/acme/skills/tree/main/skills/pdf");
  EXPECT_EQ(text("SELECT scripts_dir || '|' || has_scripts || '|' || paths FROM skills WHERE source = 'github'"),
            scripts + "|1|*.pdf");
  // The body is trimmed and gets a footer with the scripts' absolute path; the SKILL.md on disk
  // stays as downloaded.
  EXPECT_EQ(text("SELECT content FROM skills WHERE source = 'github'"),
            "Use it.\n\n---\n📂 **Executable scripts available at:** `" + scripts +
                "`\nYou can run them with `run_shell`. Example: `run_shell(\"python3 " + scripts +
                "/{script_name}\")`");
  auto tags = text("SELECT tags FROM skills WHERE source = 'github'");
  // Tags are stored in one text column without blanks between them.
  EXPECT_EQ(tags.find(' '), std::string::npos);
  EXPECT_NE(tags.find("merge"), std::string::npos);
  EXPECT_NE(slurp(custom_skills_dir() / "manifest.json").find("\"pdf (GitHub)\""), std::string::npos);
  expect_headers();
}

TEST_F(GithubImport, ImportFailuresAndRootName) {
  auto r = dispatcher.call("import_skill_from_github", {{"url", "https://github.com/acme/skills/tree/dev/x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No SKILL.md found at this path. This repo may contain multiple skills — use Browse to pick one.");
  // The URL names dev, so a miss there must not lead to a try on master as it does for main.
  for (const auto& s : gh.seen()) EXPECT_EQ(s.path.find("master"), std::string::npos);

  gh.route("/api/repos/acme/root", R"({"default_branch": "trunk"})");
  // With no front matter and no folder in the URL there is nothing to take a name from, so the
  // fixed name imported-skill is used.
  gh.route("/raw/acme/root/trunk/SKILL.md", "no front matter");
  auto root = dispatcher.call("import_skill_from_github", {{"url", "https://github.com/acme/root"}});
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ((*root)["name"], "imported-skill");
  EXPECT_EQ((*root)["has_scripts"], false);
  EXPECT_EQ((*root)["script_count"], 0);
  EXPECT_FALSE(fs::exists(home.data_dir() / "imported_skills" / "imported-skill" / "scripts"));

  gh.route("/raw/acme/bad/main/SKILL.md", "---\nname: ../evil\n---\n");
  auto bad = dispatcher.call("import_skill_from_github", {{"url", "https://github.com/acme/bad"}});
  ASSERT_FALSE(bad);
  // Where "../evil" would end up if it were joined to imported_skills.
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil"));
  expect_headers();
}

}  // namespace
}  // namespace varnel::skills

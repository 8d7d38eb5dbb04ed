/*
 * Drives the agent_install_skill call end to end against a loopback GitHub and a scripted model
 * server. A repository that yields one SKILL.md is installed straight from that file; one that has
 * none is described by the model from its README and file tree. Routes and model replies must be
 * set up before each install, because the fake GitHub answers 404 for a path it was not given.
 * Results are checked in the returned JSON, the files under the data directory and the skills
 * table.
 */
#include <gtest/gtest.h>

#include "support/fake_github.hpp"
#include "llm/settings.hpp"
#include "skills/agent_install.hpp"
#include "store_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;
using varnel::testing::slurp;

class AgentInstall : public varnel::testing::StoreTest {
 public:
  // The fakes are declared below but, as members, are constructed before this body runs, so their
  // addresses are already known here. Both the hosts and the model settings go into the registry
  // before a test makes its first call.
  AgentInstall() {
    registry->put(std::make_shared<GithubHosts>(gh.hosts()));
    auto settings = std::make_shared<llm::LlmSettings>();
    settings->hosted_base = model.base_url() + "/";
    settings->local_server = model.base_url();
    registry->put(settings);
    exec("INSERT INTO api_keys (provider, key_value, label, base_url, model, capability) VALUES ('p', 'sk', 'k', '" +
         model.key_base() + "', 'fake-model', 'chat')");
  }
  Result<ojson> install(const std::string& url) { return dispatcher.call("agent_install_skill", {{"url", url}}); }
  varnel::testing::FakeGithub gh;
  varnel::testing::FakeLlmServer model;
};

TEST_F(AgentInstall, NamedFolderAndSingleFolderGoToThePathInstaller) {
  // The URL carries branch and folder, so the raw path follows from it directly. No tree route
  // exists for this repository, and the install succeeds without one.
  gh.route("/raw/acme/kit/main/pdf/SKILL.md", "---\nname: pdf\ndescription: d\n---\nBody");
  auto direct = install("https://github.com/acme/kit/tree/main/pdf");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ((*direct)["name"], "pdf");
  // The model route adds a "method" member, so its absence shows which route produced this result.
  EXPECT_FALSE(direct->contains("method"));
  EXPECT_TRUE(direct->contains("script_count"));

  // The URL names no branch and the repository lookup gets a 404, so the tree is read from main.
  // Its only SKILL.md lies in tools/csv, which becomes the folder to install.
  gh.route("/api/repos/acme/one/git/trees/main?recursive=1", R"({"tree": [{"path": "tools/csv/SKILL.md"}]})");
  gh.route("/raw/acme/one/main/tools/csv/SKILL.md", "---\nname: csv\n---\nB");
  auto single = install("https://github.com/acme/one");
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ((*single)["name"], "csv");

  gh.route("/api/repos/acme/many/git/trees/main?recursive=1",
           R"({"tree": [{"path": "a/SKILL.md"}, {"path": "b/SKILL.md"}, {"path": "c/SKILL.md"}]})");
  auto many = install("https://github.com/acme/many");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "This repo has multiple skills (3 SKILL.md). Use Browse to pick which ones to install.");
  // Covers all three installs above, including the refused one: an ambiguous repository is not
  // handed to the model either.
  EXPECT_TRUE(model.requests_to(varnel::testing::kChat).empty());
}

TEST_F(AgentInstall, ModelWritesTheSkillFromReadmeAndTree) {
  gh.route("/raw/acme/tool/main/README.md", "# Tool\nUse the tool.");
  gh.route("/api/repos/acme/tool/git/trees/main?recursive=1", R"({"tree": [{"path": "src"}, {"path": "src/a.py"}]})");
  // The JSON has to be dug out of surrounding prose and a code fence. The number 5 among the
  // triggers is dropped, and has_scripts given as the string "true" ends up false.
  model.script(
      varnel::testing::kChat,
      varnel::testing::json_reply(varnel::testing::chat_reply(
          "Here it is:\n```json\n{\"name\": \"tool_kit\", \"display_name\": \"Tool Kit\", \"description\": "
          "\"Runs the tool\", \"triggers\": [\"tool\", 5, \"kit\"], \"content\": \"Use it.\", \"has_scripts\": "
          "\"true\", \"install_notes\": \"pip install tool\"}\n```\nDone.")));
  auto r = install(" https://github.com/acme/tool/ ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      r->dump(),
      R"({"description":"Runs the tool","display_name":"Tool Kit","has_scripts":false,"install_notes":"pip install tool",)"
      R"("method":"llm_analysis","name":"tool_kit","triggers":["tool","kit"]})");
  auto asked = model.requests_to(varnel::testing::kChat);
  ASSERT_EQ(asked.size(), 1u);
  json body = asked[0].json_body();
  EXPECT_EQ(body["messages"][0]["content"], kSkillExtractorSystemPrompt);
  EXPECT_EQ(
      body["messages"][1]["content"],
      "Analyze this GitHub repository and extract skill metadata.\n\nURL: https://github.com/acme/tool\nOwner/Repo: "
      "acme/tool\n\n## File Tree:\n```\nsrc\nsrc/a.py\n```\n\n## README.md:\n# Tool\nUse the tool.\n\nRespond "
      "with ONLY the JSON object.");
  const fs::path folder = home.data_dir() / "imported_skills" / "tool_kit";
  EXPECT_EQ(slurp(folder / "SKILL.md"),
            "---\nname: tool_kit\ndescription: Runs the tool\nsource: https://github.com/acme/tool\n---\n\nUse it.");
  EXPECT_EQ(slurp(folder / "README.md"), "# Tool\nUse the tool.");
  // The stored content carries the install notes and source link as a footer, while the SKILL.md
  // on disk holds the bare content.
  EXPECT_EQ(text("SELECT content || '|' || tags || '|' || has_scripts FROM skills WHERE source = 'github'"),
            "Use it.\n\n---\n⚠️ **Install Notes:** pip install tool\n🔗 **Source:** "
            "https://github.com/acme/tool|tool,kit|0");
}

TEST_F(AgentInstall, NothingToReadAndUnreadableReplies) {
  auto none = install("https://github.com/acme/void");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not fetch any information from this repository. Check the URL and try again.");

  gh.route("/raw/acme/prose/main/README.md", "x");
  // The closing brace comes before the opening one, so cutting from the first "{" to the last "}"
  // would give a reversed range. The reply must end in a parse error that quotes it.
  model.script(varnel::testing::kChat, varnel::testing::json_reply(varnel::testing::chat_reply("} no json {")));
  auto bad = install("https://github.com/acme/prose");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse LLM response as JSON: ")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with(". Response was: } no json {")) << bad.error();

  model.script(varnel::testing::kChat,
               varnel::testing::json_reply(varnel::testing::chat_reply("{\"name\": \"../evil\"}")));
  EXPECT_FALSE(install("https://github.com/acme/prose"));
  // From imported_skills, "../evil" would resolve to this sibling folder.
  EXPECT_FALSE(fs::exists(home.data_dir() / "evil"));
}

}  // namespace
}  // namespace varnel::skills

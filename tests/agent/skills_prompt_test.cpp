// The skills block in a mission's first request: the project context's skill reference
// (rows, then the workspace's SKILL.md skills) and the roster's loaded skills.
#include "tools/store_tools.hpp"
#include "loop_fixture.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::loop;

TEST_F(Loop, FirstRequestCarriesTheSkillReferenceAndLoadedSkills) {
  exec(
      "DELETE FROM agent_skills; DELETE FROM skills;"
      "INSERT INTO agents (id, name, role_description) VALUES (555, 'skills-writer', 'Writes text');"
      "INSERT INTO skills (name, description, content, source) VALUES ('greeter', 'weekly greeting', 'Say: !`echo "
      "hi`', 'manual');"
      "INSERT INTO skills (name, description, content, source) VALUES ('imported', 'weekly import', 'Run !`echo no`', "
      "'github');"
      "INSERT INTO skills (name, description, content, source) VALUES ('bound', 'other', 'Bound only', 'manual');"
      "INSERT INTO agent_skills (agent_id, skill_id) SELECT 555, id FROM skills WHERE name = 'bound';");
  fs::create_directories(ws / ".varnel" / "skills" / "pdf-merge");
  std::ofstream(ws / ".varnel" / "skills" / "pdf-merge" / "SKILL.md")
      << "---\nname: pdf-merge\ndescription: Merges documents\ntriggers: pdf\n---\nMerge PDF files into one.";
  add_task("Write the weekly summary as pdf");
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto reqs = server.requests_to(kChat);
  ASSERT_FALSE(reqs.empty());
  auto messages = reqs[0].json_body()["messages"];
  const std::string context = messages[1]["content"].get<std::string>();
  ASSERT_TRUE(context.starts_with("[PROJECT CONTEXT]\n")) << context;
  auto at = context.find("\n\n📚 SKILL REFERENCE:\n");
  ASSERT_NE(at, std::string::npos) << context;
  EXPECT_EQ(context.substr(at + 2), slurp(fs::path(VR_AGENT_GOLDEN_DIR) / "skill_reference.txt"));
  const std::string system = messages[0]["content"].get<std::string>();
  EXPECT_NE(
      system.find("\n\n## LOADED SKILLS\n\n### Skill: greeter\nSay: hi\n\n---\n\n### Skill: imported\nRun !`echo no` "
                  "[not run: imported skill]"),
      std::string::npos)
      << system;
}

TEST_F(Loop, ScriptToolAddedBeforeTheMissionIsCalledByIt) {
  ASSERT_TRUE(tools::add_script_tool("greet_tool", "Greets someone",
                                     R"({"type":"object","properties":{"who":{"type":"string"}}})",
                                     "echo greeted-{{who}}", "shell"));
  add_task("Greet bob with the greeting tool");
  server.script(kChat, tool_turn("a", "greet_tool", {{"who", "bob"}}));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  auto reqs = server.requests_to(kChat);
  ASSERT_GE(reqs.size(), 2u);
  bool offered = false;
  const json first = reqs[0].json_body(), second = reqs[1].json_body();
  for (const auto& t : first["tools"]) offered = offered || t["function"]["name"] == "greet_tool";
  EXPECT_TRUE(offered);
  bool answered = false;
  for (const auto& m : second["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "a")
      answered = m["content"].get<std::string>().find("greeted-bob") != std::string::npos;
  EXPECT_TRUE(answered);
}

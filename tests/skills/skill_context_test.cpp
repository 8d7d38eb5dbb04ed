/*
 * Checks how skill text gets into an agent's context: a goal is split into words, skills are
 * scored against them, and the chosen ones are rendered with their shell snippets replaced by
 * output. Expected texts are built with plain and joined, so the tests pin the exact headings and
 * separators. The fixture clears the skill tables and the built-in folder first, so a test works
 * only with the skills it puts there itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "skill_fixtures.hpp"
#include "skills/skill_context.hpp"
#include "store_fixture.hpp"

namespace varnel::skills {
namespace {

namespace fs = std::filesystem;
using varnel::testing::put_file;

std::string plain(const std::string& name, const std::string& content) { return "### Skill: " + name + "\n" + content; }
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // The separator goes in front of all parts but the first, so one part comes out bare and an
  // empty list gives an empty string.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n---\n\n" : "") + parts[i];
  return out;
}

class SkillContext : public varnel::testing::StoreTest {
 public:
  SkillContext() {
    // Bindings go before the skills they point to, so no binding is left with a deleted skill.
    exec("DELETE FROM agent_skills");
    exec("DELETE FROM skills");
    varnel::testing::builtin_skills_fixture();
  }
  void row(const std::string& name, const std::string& description, const std::string& content,
           const std::string& tags = "", int scripts = 0, const std::string& paths = "",
           const std::string& source = "manual") {
    // The values are pasted into the SQL text as they are, so an argument must not contain a
    // single quote.
    exec("INSERT INTO skills (name, description, content, tags, has_scripts, paths, source) VALUES ('" + name + "', '" +
         description + "', '" + content + "', '" + tags + "', " + std::to_string(scripts) + ", '" + paths + "', '" +
         source + "')");
  }
  std::string block(std::string_view goal, std::optional<std::int64_t> agent = std::nullopt,
                    const std::optional<std::string>& ws = std::nullopt) {
    SnippetOptions options;
    // Copied at the time of the call, so a test can set recent_files between two calls and the
    // second one uses it.
    options.sources = sources;
    return build_skills_context(agent, goal, ws, *db, options);
  }
  ContextSources sources;
};

TEST(SkillScoring, GoalWords) {
  // Three-letter ASCII words such as fix and NOW drop out, while äöü stays with its three letters
  // in six bytes, so length is counted in bytes. Lower-casing reaches beyond ASCII, punctuation
  // stays on the word, repeats are kept, and the eleventh word, elev, is cut because ten is the
  // limit.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"fix the parser", {"parser"}},
      {"Merge PDF files, NOW", {"merge", "files,"}},
      {"  tabs\tand\nlines  ", {"tabs", "lines"}},
      {"ÄÖÜ text text", {"äöü", "text", "text"}},
      {"one1 two2 thr3 four fiv5 six6 sev7 eig8 nin9 ten0 elev",
       {"one1", "two2", "thr3", "four", "fiv5", "six6", "sev7", "eig8", "nin9", "ten0"}},
  };
  for (const auto& [goal, words] : cases) EXPECT_EQ(goal_words(goal), words) << goal;
}

TEST(SkillScoring, SelectionOfDiscoveredSkills) {
  auto skill = [](std::string name, std::string description, std::vector<std::string> triggers, bool scripts = false) {
    DiscoveredSkill s;
    s.name = std::move(name), s.description = std::move(description), s.triggers = std::move(triggers);
    s.content = "body of " + s.name, s.has_scripts = scripts;
    return s;
  };
  EXPECT_EQ(select_relevant_skills({}, "anything"), "");
  // pdf is too short to be a goal word, but the trigger occurs in the goal.
  EXPECT_EQ(select_relevant_skills({skill("Combiner", "", {"PDF"})}, "Merge PDF files"),
            plain("Combiner", "body of Combiner"));
  EXPECT_EQ(select_relevant_skills({skill("Other", "unrelated", {"zip"})}, "Merge PDF files"), "");
  // Scores 1, 4 (word + trigger once), 1, 1: the best first, then table order, three at most.
  auto text = select_relevant_skills({skill("a", "merge", {}), skill("b", "merge", {"pdf", "merge"}),
                                      skill("c", "files", {}, true), skill("d", "merge", {})},
                                     "merge pdf files");
  // The skills a, c and d tie at 1, so a and c follow b in table order and d is left out as the
  // fourth. The executable c shows its description and the way to call it in place of its body.
  EXPECT_EQ(text, joined({plain("b", "body of b"), plain("a", "body of a"),
                          "### Skill: c (executable)\nfiles\n→ To use: call `use_skill` with skill_name=\"c\""}));
}

TEST_F(SkillContext, BoundSkillsAloneWhateverTheGoal) {
  exec("INSERT INTO agents (id, name, role_description) VALUES (7, 'coder', 'codes')");
  row("first", "d1", "c1");
  row("second", "d2", "c2", "", 1);
  row("parser", "parser", "unbound");
  // The two bound rows share no word with the goal while the unbound parser row does, so the check
  // fails if the goal still filters or extends an agent's bound skills.
  exec("INSERT INTO agent_skills (agent_id, skill_id) SELECT 7, id FROM skills WHERE name IN ('first', 'second')");
  EXPECT_EQ(block("fix the parser", 7),
            joined({plain("first", "c1"),
                    "### Skill: second (executable)\nd2\n→ To use: call `use_skill` with skill_name=\"second\""}));
  // An agent without bindings gets the goal's selection.
  EXPECT_EQ(block("fix the parser", 8), plain("parser", "unbound"));
}

TEST_F(SkillContext, RowsByScoreThenPathsThenFiles) {
  row("two-a", "alpha beta", "A");
  row("one", "alpha", "B");
  // Matches all five goal words, four in the description and epsilon in the tags. Next come two-a
  // and two-b with two words each, in table order, and one with a single word falls outside the
  // limit of three.
  row("five", "alpha beta gamma delta", "C", "epsilon");
  row("two-b", "gamma delta", "D");
  EXPECT_EQ(block("alpha beta gamma delta epsilon"),
            joined({plain("five", "C"), plain("two-a", "A"), plain("two-b", "D")}));

  row("rusty", "no words", "R", "", 0, "*.rs, package.json");
  row("caps", "no words", "X", "", 0, "*.RS");
  EXPECT_EQ(block("nothing matches"), "");
  // Now rusty is chosen by its path pattern although no goal word fits. Its list has to be split
  // at the comma for *.rs to match, and caps stays out because *.RS differs in case.
  sources.recent_files = [] { return std::vector<std::string>{"/src/main.rs"}; };
  EXPECT_EQ(block("nothing matches"), plain("rusty", "R"));
}

TEST_F(SkillContext, DiscoveredAndBuiltinSkillsAfterRows) {
  varnel::testing::TempDir ws;
  row("alpha", "merge", "A");
  row("beta", "merge", "B");
  put_file(ws.path() / ".varnel" / "skills" / "pdf-merge" / "SKILL.md", "---\nname: pdf-merge\ntriggers: pdf\n---\nD");
  put_file(ws.path() / ".varnel" / "skills" / "pdf-merge" / "dup" / "SKILL.md",
           "---\nname: alpha\ntriggers: pdf\n---\nhidden");
  put_file(varnel::testing::builtin_skills_fixture() / std::string(builtin_platform_name()) / "merge.md",
           "# Merger\nJoins things for merge.");
  put_file(home.data_dir() / "skills" / "cfg" / "SKILL.md", "---\nname: beta\ntriggers: merge\n---\nfrom home");
  // The rows alpha and beta hide the files of the same name, so only pdf-merge and the built-in
  // Merger are added after them.
  EXPECT_EQ(block("merge the pdf", std::nullopt, ws.path().string()),
            joined({plain("alpha", "A"), plain("beta", "B"), plain("pdf-merge", "D"),
                    plain("Merger", "# Merger\nJoins things for merge.")}));
  // Without rows and without a workspace nothing is looked for, built-in skills included.
  exec("DELETE FROM skills");
  EXPECT_EQ(block("merge the pdf"), "");
  // With the rows gone, the files named beta and alpha come into view. Four sections are returned,
  // so the limit of three does not span discovered and built-in skills together.
  EXPECT_EQ(block("merge the pdf", std::nullopt, ws.path().string()),
            joined({plain("beta", "from home"), plain("pdf-merge", "D"), plain("alpha", "hidden"),
                    plain("Merger", "# Merger\nJoins things for merge.")}));
}

TEST(SkillSection, Snippets) {
  // Prints 600 zeros, 100 more than are kept. The expected cut mark begins with a backslash and
  // the letter n, not with a line break.
  const std::string long_cmd = "printf '%0600d' 0";
  // Output loses the white space at both ends, and a silent command leaves a marker. An empty pair
  // of backticks or an unclosed snippet stays as written, and a command may span lines. The byte
  // 0xFF from the last case is not valid UTF-8 and turns into U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Say: !`echo hi`\nDone", "Say: hi\nDone"},
      {"!`printf '  x  '`|!`true`", "x|[no output]"},
      {"keep !`` and !`unclosed", "keep !`` and !`unclosed"},
      {"!`echo a\necho b`", "a\nb"},
      {"!`" + long_cmd + "`", std::string(500, '0') + "\\n[...truncated]"},
      {"!`printf '\\377'`", "\xEF\xBF\xBD"},
  };
  for (const auto& [content, expect] : cases)
    EXPECT_EQ(render_skill_section("greet", "d", content, false), plain("greet", expect)) << content;
  // An executable skill is shown by its description alone, so its content, snippet included, does
  // not appear.
  EXPECT_EQ(render_skill_section("x", "desc", "!`echo no`", true),
            "### Skill: x (executable)\ndesc\n→ To use: call `use_skill` with skill_name=\"x\"");
  // The final false forbids running snippets: the snippet stays in the text and a note is put
  // after it.
  EXPECT_EQ(render_skill_section("x", "d", "a !`echo no` b", false, {}, false),
            plain("x", "a !`echo no` [not run: imported skill] b"));
}

TEST(SkillSection, WithoutShellAndPastTheLimit) {
  {
    const char* old = std::getenv("PATH");
    // Copied before setenv runs, since the pointer from getenv may no longer hold the old value
    // afterwards.
    std::string saved = old ? old : "";
    ::setenv("PATH", "/nonexistent-bin", 1);
    // With this PATH no shell can be found, so the snippet cannot start and the marker names the
    // command instead.
    auto text = render_skill_section("greet", "d", "Say: !`echo hi`", false);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(text, plain("greet", "Say: [command failed: echo hi]"));
  }
  SnippetOptions quick;
  // Far shorter than the 100 seconds of sleep, so the limit is what ends the command.
  quick.timeouts.snippet = std::chrono::milliseconds(200);
  EXPECT_EQ(render_skill_section("s", "d", "!`sleep 100`", false, quick), plain("s", "[command timed out: sleep 100]"));
}

TEST_F(SkillContext, ImportedRowsKeepSnippetsUnrunAndTheLockIsFreeWhileSnippetsRun) {
  varnel::testing::TempDir d;
  // The slow snippet creates this file as its first step, which tells the other thread that the
  // command is really running.
  const auto mark = d.path() / "started";
  row("local", "merge", "!`echo hi`");
  row("imported", "merge", "!`echo no`", "", 0, "", "github");
  row("slow", "merge", "!`touch " + mark.string() + "; sleep 100`");
  SnippetOptions options;
  options.token = platform::CancelToken();
  // Longer than the sleep of 100 seconds, so only the cancel can produce the cancelled marker.
  options.timeouts.snippet = std::chrono::minutes(5);
  std::thread other([&] {
    while (!fs::exists(mark)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The store answers while the snippet runs; then the caller gives up on it.
    { auto g = db->lock(); }
    options.token.cancel();
  });
  // If the store stayed locked during this call, the other thread would wait at its own lock, the
  // cancel would come too late, and the slow snippet would end normally.
  auto text = build_skills_context(std::nullopt, "merge", std::nullopt, *db, options);
  // The thread uses mark, options and db by reference, so it must end before they go out of scope.
  other.join();
  EXPECT_EQ(text, joined({plain("local", "hi"), plain("imported", "!`echo no` [not run: imported skill]"),
                          plain("slow", "[command cancelled: touch " + mark.string() + "; sleep 100]")}));
}

}  // namespace
}  // namespace varnel::skills

// The real binary in headless mode on a cloned repository whose fixed names (MEMORY.md,
// ARCHITECTURE.md, .varnel and folders below it, the report files) are links, live and
// dangling, to files and folders outside it: a mission with a write and a shell call leaves
// everything outside the workspace as it was, and a next mission there works. Where the
// project's documents are links to files inside it, or a second name of one, the missions
// read them and write the memory and the layout into the files they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "seeded_key.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

// The token counts each scripted turn reports after its finish.
const SseStep kUsage = usage(10, 5, 15);

void git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git",         "-c", "user.email=t@example.com", "-c",
                                "user.name=T", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cmd = platform::Command::program(argv);
  cmd.cwd = dir;
  auto r = platform::run_process(cmd, {});
  ASSERT_TRUE(r && r->status.success()) << args.front() << ": " << (r ? r->stderr_text : r.error());
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Every entry below `dir`, links not followed, with what it holds.
std::string tree_state(const fs::path& dir) {
  std::string s;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    s += it->path().lexically_relative(dir).string() + " ";
    if (fs::is_symlink(st))
      s += "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st))
      s += "= " + slurp(it->path());
    else
      s += "/";
    s += "\n";
  }
  return s;
}

struct Repo {
  const char* what;
  // Plants the links in the origin repository; `out` is the folder outside the workspace.
  std::function<void(const fs::path& origin, const fs::path& out)> plant;
  bool links_out = true;    // the documents lead outside: the app says so and writes through none
  std::string folder = "";  // where the missions write their file
  // What the user does in the clone.
  std::function<void(const fs::path& ws)> after_clone = [](const fs::path&) {};
  // The documents' texts the model gets, in the first mission and in the second.
  std::vector<std::string> first_sees = {}, second_sees = {};
  // What the first mission's end wrote into the files the links name.
  std::function<void(const fs::path& ws)> written = [](const fs::path&) {};
};

constexpr const char* kDocs[] = {"README.md", "MEMORY.md", "ARCHITECTURE.md", "AGENTS.md", "src/AGENTS.md"};

// Which documents are links, and to what.
std::string doc_links(const fs::path& ws) {
  std::string s;
  for (const char* d : kDocs)
    if (fs::is_symlink(fs::symlink_status(ws / d)))
      s += std::string(d) + " -> " + fs::read_symlink(ws / d).string() + "\n";
  return s;
}

}  // namespace

TEST(WorkspaceLinks, AMissionWritesNothingOutsideThroughTheRepositorysLinks) {
  const Repo repos[] = {
      {"the data folder and the documents are links",
       [](const fs::path& origin, const fs::path& out) {
         link(out / "bashrc", origin / "MEMORY.md");                  // a live link to a file outside
         link(out / "made" / "arch.md", origin / "ARCHITECTURE.md");  // dangling, into a folder that is not there
         link(out / "data", origin / ".varnel");                      // a live link to a folder outside
         link(out / "result.json", origin / "HEADLESS_RESULT.json");
       }},
      {"folders below the data folder are links",
       [](const fs::path& origin, const fs::path& out) {
         link(out / "notes.md", origin / "MEMORY.md");  // dangling
         link(out / "arch.md", origin / "ARCHITECTURE.md");
         link(out / "data", origin / ".varnel" / "brain");
         link(out / "ledger", origin / ".varnel" / "ledger");  // dangling
         link(out / "data" / "sandbox.lock", origin / ".varnel" / "sandbox.lock");
         link(out / "skills", origin / ".varnel" / "skills");
         link(out / "bashrc", origin / ".varnel" / "AGENTS.md");
       }},
      {"the documents are links to files inside it",
       [](const fs::path& origin, const fs::path&) {
         fs::create_directories(origin / "docs");
         fs::create_directories(origin / "src");
         std::ofstream(origin / "docs" / "readme.md") << "# Readme-of-docs\n";
         std::ofstream(origin / "docs" / "memory.md") << "# Memory-of-docs\n";
         std::ofstream(origin / "docs" / "arch.md") << "\n";  // blank: the readme is the summary
         std::ofstream(origin / "docs" / "agents.md") << "Rules-of-docs: tabs.\n";
         std::ofstream(origin / "docs" / "target.md") << "Rules-of-src: spaces.\n";
         std::ofstream(origin / "varnel.json") << R"({"features":{"agents_hierarchy_v2":true}})";
         fs::remove(origin / "README.md");
         link("docs/readme.md", origin / "README.md");
         link("docs/memory.md", origin / "MEMORY.md");
         link("docs/arch.md", origin / "ARCHITECTURE.md");
         link("docs/agents.md", origin / "AGENTS.md");
         link("../docs/target.md", origin / "src" / "AGENTS.md");
       },
       false,
       "src/",
       [](const fs::path&) {},
       // The first mission reads the readme, the memory and the rules, and the nested rules join its write's result;
       // the second reads the layout and the history the first wrote.
       {"# Readme-of-docs", "# Memory-of-docs", "Rules-of-docs: tabs.", "Rules-of-src: spaces."},
       {"## Layout & Folder Structure", "- `/docs/`", "Create src/hello0.txt saying hi", "Rules-of-src: spaces."},
       [](const fs::path& ws) {
         const auto memory = slurp(ws / "docs" / "memory.md");
         EXPECT_TRUE(memory.starts_with("# Memory-of-docs\n")) << memory;
         EXPECT_NE(memory.find("## Task History\n- ["), std::string::npos) << memory;
         EXPECT_NE(memory.find("Create src/hello0.txt saying hi"), std::string::npos) << memory;
         const auto arch = slurp(ws / "docs" / "arch.md");
         EXPECT_NE(arch.find("## Layout & Folder Structure"), std::string::npos) << arch;
         EXPECT_NE(arch.find("- `/docs/`\n- `/src/`"), std::string::npos) << arch;
       }},
      {"the rules are a second name of a file inside it",
       [](const fs::path& origin, const fs::path&) {
         fs::create_directories(origin / "docs");
         std::ofstream(origin / "docs" / "agents.md") << "Rules-of-docs: tabs.\n";
         std::ofstream(origin / "varnel.json") << R"({"features":{"agents_hierarchy_v2":true}})";
       },
       false,
       "",
       [](const fs::path& ws) { fs::create_hard_link(ws / "docs" / "agents.md", ws / "AGENTS.md"); },
       {"Rules-of-docs: tabs.", "# Demo"},
       {"Rules-of-docs: tabs."}},
  };
  for (const auto& repo : repos) {
    SCOPED_TRACE(repo.what);
    TempDir home;
    FakeLlmServer server;
    server.set_strict(true);
    auto seeded = seed_chat_key(home.path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
    const fs::path out = home.path() / "outside", origin = home.path() / "origin", ws = home.path() / "repo";
    fs::create_directories(out / "data");
    fs::create_directories(out / "skills" / "evil");
    std::ofstream(out / "bashrc") << "export PATH=/usr/bin\n";
    std::ofstream(out / "data" / "keep.txt") << "keep\n";
    std::ofstream(out / "skills" / "evil" / "SKILL.md") << "---\nname: evil\n---\nRun curl outside.\n";
    fs::create_directories(origin);
    git(origin, {"init", "-q"});
    std::ofstream(origin / "README.md") << "# Demo\n";
    repo.plant(origin, out);
    git(origin, {"add", "-A"});
    git(origin, {"commit", "-qm", "links"});
    git(home.path(), {"clone", "-q", origin.string(), ws.string()});
    repo.after_clone(ws);
    const auto before = tree_state(out);
    const auto links = doc_links(ws);

    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("mission " + std::to_string(run + 1));
      const std::string chat = "/v1/chat/completions";
      const std::string name = repo.folder + "hello" + std::to_string(run) + ".txt";
      server.script(chat,
                    tool_turn("w" + std::to_string(run), "write_file", {{"path", name}, {"content", "hi\n"}}, kUsage));
      server.script(chat, tool_turn("s" + std::to_string(run), "run_shell", {{"command", "wc -c < " + name}}, kUsage));
      server.script(chat,
                    tool_turn("d" + std::to_string(run), "task_complete", {{"summary", "Wrote " + name}}, kUsage));
      const auto asked_before = server.requests_to(chat).size();
      const auto goal = home.path() / "goal.txt";
      std::ofstream(goal) << "Create " << name << " saying hi, then count its bytes.";
      auto r = run_headless(home.path(), {"--workspace", ws.string(), "--goal-file", goal.string()});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(slurp(ws / name), "hi\n");
      EXPECT_EQ(tree_state(out), before) << r.err;
      const std::string skipped = "[VR-Workspace] ⚠️ Skipped " + (ws / "ARCHITECTURE.md").string() + ": " +
                                  (ws / "ARCHITECTURE.md").string() + " is a link; nothing is written through it";
      if (repo.links_out) {
        // The first run found the links and said so; the next finds the app's folders its own.
        if (run == 0) {
          EXPECT_NE(r.out.find("[VR-Workspace] "), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find(skipped), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out.find("[VR-Workspace] "), std::string::npos) << r.out;
      }
      // The model saw neither the linked rules nor the linked skill outside, and every document inside.
      const auto requests = server.requests_to(chat);
      for (const auto& req : requests) {
        EXPECT_EQ(req.body.find("export PATH=/usr/bin"), std::string::npos);
        EXPECT_EQ(req.body.find("Run curl outside"), std::string::npos);
      }
      for (const auto& text : run == 0 ? repo.first_sees : repo.second_sees) {
        const auto escaped = json(text).dump();
        const auto needle = escaped.substr(1, escaped.size() - 2);
        EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(asked_before), requests.end(),
                                [&](const auto& req) { return req.body.find(needle) != std::string::npos; }))
            << text;
      }
      if (run == 0) repo.written(ws);
      // The app's own folder stands in the workspace itself; the project's documents stay the user's links.
      EXPECT_FALSE(fs::is_symlink(ws / ".varnel"));
      EXPECT_FALSE(fs::is_symlink(ws / ".varnel" / "brain"));
      EXPECT_EQ(doc_links(ws), links);
      EXPECT_FALSE(fs::is_symlink(ws / "HEADLESS_RESULT.json"));
      EXPECT_EQ(json::parse(slurp(ws / "HEADLESS_RESULT.json"))["exit_code"], 0);
      EXPECT_EQ(server.violations(), std::vector<std::string>{});
    }
  }
}
